#pragma once
// The RTMFP library and the AMF codec log through glog. The bridge is a glog
// sink that forwards every glog line into the engine log (core::common::Log)
// at the matching level, as "rtmfplib(<file>:<line>)::<text>", so the
// library's lines land where the engine's own lines go.
//
// Installing twice is harmless, and so is removing when nothing is installed.
// When glog has not been initialised by its host yet, installing initialises
// it with its own files and standard-error output off: the engine log decides
// where lines go. Lines are dropped while no engine log exists.
//
// While another sink forwards the library's lines to the engine (the RTMFP
// stack's owner, through the stack's log_init), the bridge is held quiet so
// that each line reaches the engine log once.
namespace rtmfplib {

void installGlogBridge();
void removeGlogBridge();
void setGlogBridgeQuiet(bool quiet);

// Initialises glog under the program name (a literal: glog keeps the
// pointer) unless its host did: no log files, nothing on standard error.
// Returns whether it initialised glog.
bool initGlogQuietly(const char* program);

}  // namespace rtmfplib
