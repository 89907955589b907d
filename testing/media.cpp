/*
 * Makes test media by running ffmpeg and keeps the results in a cache of directories, then reads
 * playlists and computes piece checksums from what was made. The three make functions turn their
 * spec into a directory name and pass makeCachedMedia a callback that builds the ffmpeg arguments
 * for a given work directory. A directory counts as ready once it holds the marker file, so a
 * second request for the same spec starts no program. The ffmpeg arguments are not part of the
 * name: after a change to them, media already in the cache is still reused.
 */
#include "testing/media.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace testing_support {

namespace {

namespace fs = std::filesystem;

constexpr const char* kPlaylistName = "index.m3u8";
// Written inside the work directory after ffmpeg has exited with 0, so that the rename brings
// marker and media into place in one step.
constexpr const char* kDoneMarker = ".complete";

// The name is the cache key, so it holds each field of the spec; a new field left out here would
// make different streams share one directory. The defaults give "hls-6s-seg2s-160x120-25fps".
std::string streamName(const HlsStreamSpec& spec) {
  char name[128];
  std::snprintf(name, sizeof name, "hls-%ds-seg%ds-%dx%d-%dfps", spec.seconds, spec.segmentSeconds, spec.width,
                spec.height, spec.frameRate);
  return name;
}

// False both for a file that cannot be opened, which leaves names as it was, and for a playlist of
// nothing but tags and blank lines, which leaves it empty.
bool readSegmentNames(const std::string& playlistPath, std::vector<std::string>& names) {
  std::ifstream in(playlistPath);
  if (!in) return false;
  names.clear();
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty() && line[0] != '#') names.push_back(line);
  }
  return !names.empty();
}

// Both paths are set before the playlist is read, so they are filled in even when this returns
// false.
bool finishStream(const fs::path& directory, HlsStream& out, std::string& error) {
  out.directory = directory.string();
  out.playlistPath = (directory / kPlaylistName).string();
  if (!readSegmentNames(out.playlistPath, out.segmentNames)) {
    error = "no segments in " + out.playlistPath;
    return false;
  }
  return true;
}

}  // namespace

std::string mediaCacheDirectory() { return TESTING_MEDIA_DIR; }

namespace {

// Runs the command that fills a fresh directory (unless a directory of that
// name was made before) and keeps the directory under the cache.
bool makeCachedMedia(const std::string& name, const std::function<std::vector<std::string>(const fs::path&)>& command,
                     fs::path& directory, std::string& error) {
  const fs::path root(mediaCacheDirectory());
  directory = root / name;
  std::error_code ec;
  // A lookup error counts as "not there" and leads on to making the media.
  if (fs::exists(directory / kDoneMarker, ec)) return true;

  if (findProgram("ffmpeg").empty()) {
    error = "ffmpeg is not installed";
    return false;
  }
  // The result is not tested here: if the root is missing, the next create_directories needs it
  // too and sets ec afresh.
  fs::create_directories(root, ec);
  std::random_device device;
  // The process id keeps makers in different processes apart, the random number those within one
  // process. The directory lies under root because a rename cannot cross file systems.
  const fs::path work = root / (name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(device()));
  fs::create_directories(work, ec);
  if (ec) {
    error = "cannot create " + work.string() + ": " + ec.message();
    return false;
  }
  const RunResult result = runProgram(command(work), 120.0);
  if (result.exitCode != 0) {
    error = "ffmpeg failed (" + std::to_string(result.exitCode) + "): " + result.errors;
    fs::remove_all(work, ec);
    return false;
  }
  // The temporary stream is closed at the end of this statement, before the rename.
  std::ofstream(work / kDoneMarker) << "ok\n";

  // Renaming onto a directory that is not empty fails, and a finished one holds at least the
  // marker. A lost race therefore shows up here as an error.
  fs::rename(work, directory, ec);
  if (ec) {
    // Another maker finished first: use its media.
    fs::remove_all(work, ec);
    // The marker tells a lost race, where the other maker's media will do, from a rename that
    // failed for another reason.
    if (!fs::exists(directory / kDoneMarker, ec)) {
      error = "cannot keep the media at " + directory.string();
      return false;
    }
  }
  return true;
}

}  // namespace

bool makeHlsStream(const HlsStreamSpec& spec, HlsStream& out, std::string& error) {
  fs::path directory;
  const auto command = [&](const fs::path& work) {
    // With 2-second segments at 25 frames a second this is 50. Passing it as both -g and
    // -keyint_min, with scene cuts off, puts a keyframe at every 50th frame, and the HLS muxer can
    // cut only at keyframes.
    const int gop = spec.segmentSeconds * spec.frameRate;
    std::ostringstream video;
    video << "testsrc=size=" << spec.width << "x" << spec.height << ":rate=" << spec.frameRate;
    // A list size of 0 keeps all segments in the playlist instead of only the latest ones.
    return std::vector<std::string>{
        "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
        "-f", "lavfi", "-i", video.str(),
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
        "-t", std::to_string(spec.seconds),
        "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
        "-g", std::to_string(gop), "-keyint_min", std::to_string(gop), "-sc_threshold", "0",
        "-c:a", "aac", "-b:a", "64k",
        "-f", "hls", "-hls_time", std::to_string(spec.segmentSeconds), "-hls_list_size", "0",
        "-hls_playlist_type", "vod",
        "-hls_segment_filename", (work / "seg%03d.ts").string(),
        (work / kPlaylistName).string()};
  };
  if (!makeCachedMedia(streamName(spec), command, directory, error)) return false;
  return finishStream(directory, out, error);
}

// The defaults give "flv-4s-320x240-25fps-key1s-libx264-aac-default". The codec and bitrate
// strings become part of one directory name, so they must hold no slash and fit with the rest into
// 191 characters.
bool makeFlvFile(const FlvFileSpec& spec, std::string& path, std::string& error) {
  char name[192];
  std::snprintf(name, sizeof name, "flv-%ds-%dx%d-%dfps-key%ds-%s-%s-%s%s", spec.seconds, spec.width, spec.height,
                spec.frameRate, spec.keySeconds, spec.videoCodec.c_str(), spec.audioCodec.c_str(),
                spec.videoBitrate.empty() ? "default" : spec.videoBitrate.c_str(), spec.noise ? "-noise" : "");
  const auto command = [&](const fs::path& work) {
    const int gop = spec.keySeconds * spec.frameRate;
    std::ostringstream video;
    video << "testsrc=size=" << spec.width << "x" << spec.height << ":rate=" << spec.frameRate;
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                     "-f", "lavfi", "-i", video.str(),
                                     "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                                     "-t", std::to_string(spec.seconds), "-c:v", spec.videoCodec,
                                     "-g", std::to_string(gop)};
    if (spec.videoCodec == "libx264") {
      // B-frames give frames a composition time.
      for (const char* arg : {"-preset", "veryfast", "-bf", "2", "-pix_fmt", "yuv420p", "-sc_threshold", "0"})
        argv.push_back(arg);
    }
    if (!spec.videoBitrate.empty()) {
      argv.push_back("-b:v");
      argv.push_back(spec.videoBitrate);
    }
    // The "t" flag changes the noise from frame to frame, so prediction from earlier frames saves
    // little.
    if (spec.noise) {
      argv.push_back("-vf");
      argv.push_back("noise=alls=40:allf=t");
    }
    for (const std::string& arg : {std::string("-c:a"), spec.audioCodec, std::string("-b:a"), std::string("64k"),
                                   std::string("-f"), std::string("flv"), (work / "stream.flv").string()})
      argv.push_back(arg);
    return argv;
  };
  fs::path directory;
  if (!makeCachedMedia(name, command, directory, error)) return false;
  path = (directory / "stream.flv").string();
  return true;
}

bool makeImageFile(const ImageFileSpec& spec, std::string& path, std::string& error) {
  char name[128];
  std::snprintf(name, sizeof name, "picture-%dx%d-%s-%s", spec.width, spec.height, spec.noise ? "noise" : "pattern",
                spec.format.c_str());
  // ffmpeg picks the output format by this extension.
  const std::string file = "picture." + spec.format;
  const auto command = [&](const fs::path& work) {
    std::ostringstream source;
    // The fixed seeds make the same noise each time; a different one per plane keeps the channels
    // from matching.
    if (spec.noise) {
      // Each channel of each pixel 0 or 255, the channels independent.
      source << "color=c=gray:size=" << spec.width << "x" << spec.height
             << ",format=gbrp,noise=c0s=100:c0_seed=11:c1s=100:c1_seed=22:c2s=100:c2_seed=33:allf=u"
             << ",lutrgb=r='if(gt(val,127),255,0)':g='if(gt(val,127),255,0)':b='if(gt(val,127),255,0)'";
    } else {
      source << "testsrc=size=" << spec.width << "x" << spec.height;
    }
    // The sources have no end of their own, so the frame limit is what stops ffmpeg.
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                     "-f", "lavfi", "-i", source.str(), "-frames:v", "1"};
    // The encoder's usual lower limit is 2, so -q:v 1 needs -qmin lowered as well.
    if (spec.format == "jpg") {
      for (const char* arg : {"-qmin", "1", "-q:v", "1", "-pix_fmt", "yuvj444p"}) argv.push_back(arg);
    }
    argv.push_back((work / file).string());
    return argv;
  };
  fs::path directory;
  if (!makeCachedMedia(name, command, directory, error)) return false;
  path = (directory / file).string();
  return true;
}

// Folds in four bytes out of every 47, starting at offset 4, so a change in the bytes between goes
// unnoticed. In 188 bytes the words start at 4, 51 and 98; a fourth at 145 would need more than
// 192 bytes.
uint32_t pieceFoldChecksum(const std::string& data) {
  if (data.size() < 188) return 1;
  // Where char is signed, a byte such as 0x80 would otherwise extend its sign over the higher
  // bits.
  const auto byte = [&](size_t at) { return static_cast<uint32_t>(static_cast<unsigned char>(data[at])); };
  uint32_t value = 0xFFFFFFFFu;
  for (size_t k = 0; 47 * k + 51 < data.size(); ++k) {
    const size_t at = 4 + 47 * k;
    value ^= (byte(at) << 24) | (byte(at + 1) << 16) | (byte(at + 2) << 8) | byte(at + 3);
  }
  // Adds the upper half to the lower one, wrapping at 32 bits. For 188 zero bytes 0xFFFFFFFF
  // becomes 0x0000FFFE, and the complement's low half is 1.
  value += value >> 16;
  return ~value & 0xFFFFu;
}

// Works on text rather than a path and, unlike readSegmentNames, keeps trailing spaces. A last
// line without a newline still counts.
std::vector<std::string> segmentLines(const std::string& playlist) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < playlist.size()) {
    size_t end = playlist.find('\n', at);
    if (end == std::string::npos) end = playlist.size();
    std::string line = playlist.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] != '#') lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// Piece lines go in front of their segment's #EXTINF line. With a pieceSize of 1000, a first
// segment of 2500 bytes gives PN 1 to 3 with SZ 1000, 1000 and 500, and the next segment starts at
// PN 4. pieceSize must be above 0, since the inner loop advances by it.
std::string checkedPlaylist(const HlsStream& media, size_t pieceSize, const std::string& programId) {
  const std::string source = readFile(media.playlistPath);
  std::string out;
  long pieceId = 1;
  size_t at = 0;
  bool first = true;
  while (at < source.size()) {
    size_t end = source.find('\n', at);
    if (end == std::string::npos) end = source.size();
    const std::string line = source.substr(at, end - at);
    if (line.rfind("#EXTINF", 0) == 0) {
      // The line directly after #EXTINF is taken as the segment's file name, relative to the
      // stream's directory.
      const size_t next = source.find('\n', end + 1);
      const std::string uri = source.substr(end + 1, (next == std::string::npos ? source.size() : next) - end - 1);
      const std::string bytes = readFile(media.directory + "/" + uri);
      for (size_t offset = 0; offset < bytes.size(); offset += pieceSize) {
        const std::string piece = bytes.substr(offset, pieceSize);
        char text[96];
        std::snprintf(text, sizeof text, "#EXT-VEXA-CKS:PN=%ld,SZ=%zu,CKS=%u\n", pieceId++, piece.size(),
                      pieceFoldChecksum(piece));
        out += text;
      }
    }
    out += line + "\n";
    // Goes after the first line, not before it, because a playlist has to open with #EXTM3U.
    if (first && !programId.empty()) out += "#EXT-VEXA-PROGRAM-ID:" + programId + "\n";
    first = false;
    at = end + 1;
  }
  return out;
}

}  // namespace testing_support
