#pragma once
// Short HLS test streams made with ffmpeg: a lavfi test pattern and a sine
// tone, H.264 (ultrafast) and AAC, cut into MPEG-TS segments at fixed
// keyframe intervals. A stream is made once and kept under the build
// directory, so later runs and other tests reuse it; concurrent makers
// (ctest -j) each build into a private directory and the first rename wins.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct HlsStreamSpec {
  int seconds = 6;         // stream length
  int segmentSeconds = 2;  // keyframe interval and target segment length
  int width = 160;
  int height = 120;
  int frameRate = 25;
};

struct HlsStream {
  std::string directory;                  // holds the playlist and segments
  std::string playlistPath;               // directory + "/index.m3u8"
  std::vector<std::string> segmentNames;  // in playlist order ("seg000.ts" ...)
};

// Where made media are kept (a folder of the build directory).
std::string mediaCacheDirectory();

// Makes the stream, or finds the one made before. False with a reason when
// ffmpeg is missing or fails.
bool makeHlsStream(const HlsStreamSpec& spec, HlsStream& out, std::string& error);

// The 16-bit word fold of a piece's bytes that a playlist's piece line
// carries as "CKS=" (1 for a piece shorter than one transport packet).
uint32_t pieceFoldChecksum(const std::string& data);

// The stream's playlist with a piece line "#EXT-VEXA-CKS:PN=<id>,SZ=<size>,
// CKS=<fold>" for every pieceSize bytes of each segment (the last piece of a
// segment shorter; ids count from 1 over the whole stream), so that the
// engine checks every piece and may take it from peers. With a program id,
// "#EXT-VEXA-PROGRAM-ID:<id>" follows the first line: the stream's P2P group.
std::string checkedPlaylist(const HlsStream& media, size_t pieceSize, const std::string& programId = "");

// The lines of a playlist that name segments (neither empty nor tags), each
// without a trailing carriage return.
std::vector<std::string> segmentLines(const std::string& playlist);

// A short FLV file of the test pattern and a tone.
struct FlvFileSpec {
  int seconds = 4;
  int width = 320;
  int height = 240;
  int frameRate = 25;
  int keySeconds = 1;                  // key frame interval
  std::string videoCodec = "libx264";  // or "flv1"
  std::string audioCodec = "aac";      // or "libmp3lame"
  std::string videoBitrate;            // "8M"; empty: the encoder's default
  bool noise = false;                  // noise on the picture (large frames)
};

// Makes the file (or finds the one made before) and gives its path.
bool makeFlvFile(const FlvFileSpec& spec, std::string& path, std::string& error);

// A still picture: the test pattern, or colour noise (every channel of every
// pixel black or full at random, which compresses badly), as JPEG at
// ffmpeg's best quality (no chroma subsampling) or as PNG.
struct ImageFileSpec {
  int width = 320;
  int height = 240;
  bool noise = false;
  std::string format = "jpg";  // or "png"
};

// Makes the file (or finds the one made before) and gives its path.
bool makeImageFile(const ImageFileSpec& spec, std::string& path, std::string& error);

}  // namespace testing_support
