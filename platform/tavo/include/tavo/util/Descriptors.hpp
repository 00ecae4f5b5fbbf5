#pragma once
// The process's open files, as the middlewares' makes need them: a make that
// would run out half-way (inside ZeroMQ, inside Fast DDS's sockets) is
// refused before it starts instead.
#include <cstddef>

namespace quon::tavo::util {

// The process's limit of open files now; -1 when unlimited, 0 when it cannot
// be read.
long openFilesLimit();

// Whether `error` is the system's "no descriptor left" (EMFILE, ENFILE).
bool outOfDescriptors(int error);

// 0 when `count` descriptors can be had now, else the system's error that
// stopped the attempt to take them (taken and given back at once).
int descriptorsShort(std::size_t count);

}  // namespace quon::tavo::util
