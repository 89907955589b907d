#include "rtmfplib/source/rtmfpstack/include/tasks.h"

namespace rtmfplib::task {

void record_unread(workdata_in& work, const buffer_reader& reader) {
  work.chunk_begin = static_cast<uint32_t>(reader.current - work.packet.data);
  work.chunk_end = static_cast<uint32_t>(reader.end - work.packet.data);
}

}  // namespace rtmfplib::task
