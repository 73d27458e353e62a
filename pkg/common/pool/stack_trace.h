#pragma once

#include <string>

namespace zembrant::pool {

// Stack traces for the report of a task that failed with an exception.
//
// While capture is on for a thread, every C++ throw on that thread records
// the stack at the throw site (no allocation on that path), so the report can
// show where the failure started rather than where the worker caught it.

// Turns the throw-site capture on or off for the calling thread, and forgets
// whatever was recorded before.
void CaptureThrowsOnThisThread(bool on);

// The formatted stack recorded at the latest throw of `thrown` on this
// thread, or empty when none was recorded for that object. `thrown` is the
// address of the exception object (null matches any recorded throw).
std::string ThrowStack(const void* thrown);

// The formatted stack of the calling thread, without this function's frame
// and `skip` more of its callers.
std::string CurrentStack(int skip = 0);

}  // namespace zembrant::pool
