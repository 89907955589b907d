// Archive bytes through the signed-in user record's decoder; a record it
// accepts must archive again and read back the same, without its token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/views/vx_user_singleton.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto record = VXUserSingleton::unarchiveObjectWithData(bytes);
  if (!record) return 0;
  auto back = VXUserSingleton::unarchiveObjectWithData(record->archivedData());
  if (!back) std::abort();
  const bool same = back->archiveURL() == record->archiveURL() && back->nickName() == record->nickName() &&
                    back->avatar() == record->avatar() && back->userId() == record->userId() &&
                    back->thirdUid() == record->thirdUid() && back->thirdToken().empty() &&
                    back->thirdLogin() == record->thirdLogin() && back->shareType() == record->shareType() &&
                    back->sinaWeiboShared() == record->sinaWeiboShared() &&
                    back->loginState() == record->loginState();
  if (!same) std::abort();
  return 0;
}
