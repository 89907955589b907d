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
namespace rtmfplib {

void installGlogBridge();
void removeGlogBridge();

}  // namespace rtmfplib
