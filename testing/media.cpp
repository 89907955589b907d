#include "testing/media.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "testing/process.h"

namespace testing_support {

namespace {

namespace fs = std::filesystem;

constexpr const char* kPlaylistName = "index.m3u8";
constexpr const char* kDoneMarker = ".complete";

std::string streamName(const HlsStreamSpec& spec) {
  char name[128];
  std::snprintf(name, sizeof name, "hls-%ds-seg%ds-%dx%d-%dfps", spec.seconds, spec.segmentSeconds, spec.width,
                spec.height, spec.frameRate);
  return name;
}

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

bool makeHlsStream(const HlsStreamSpec& spec, HlsStream& out, std::string& error) {
  const fs::path root(mediaCacheDirectory());
  const fs::path directory = root / streamName(spec);
  std::error_code ec;
  if (fs::exists(directory / kDoneMarker, ec)) return finishStream(directory, out, error);

  if (findProgram("ffmpeg").empty()) {
    error = "ffmpeg is not installed";
    return false;
  }
  fs::create_directories(root, ec);
  std::random_device device;
  const fs::path work = root / (streamName(spec) + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(device()));
  fs::create_directories(work, ec);
  if (ec) {
    error = "cannot create " + work.string() + ": " + ec.message();
    return false;
  }

  const int gop = spec.segmentSeconds * spec.frameRate;
  std::ostringstream video;
  video << "testsrc=size=" << spec.width << "x" << spec.height << ":rate=" << spec.frameRate;
  const std::vector<std::string> argv = {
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
  const RunResult result = runProgram(argv, 120.0);
  if (result.exitCode != 0) {
    error = "ffmpeg failed (" + std::to_string(result.exitCode) + "): " + result.errors;
    fs::remove_all(work, ec);
    return false;
  }
  std::ofstream(work / kDoneMarker) << "ok\n";

  fs::rename(work, directory, ec);
  if (ec) {
    // Another maker finished first: use its stream.
    fs::remove_all(work, ec);
    if (!fs::exists(directory / kDoneMarker, ec)) {
      error = "cannot keep the stream at " + directory.string();
      return false;
    }
  }
  return finishStream(directory, out, error);
}

}  // namespace testing_support
