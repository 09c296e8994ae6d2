#pragma once

// The one header client code includes to write to the Android log. On Android
// it is the system's liblog; elsewhere our stand-in provides the same function
// and priority values (see naloLogSink.h to redirect its lines).

#if defined(__ANDROID__)
#include <android/log.h>
#else
#include "platform/androidlog/naloLogSink.h"
#endif
