#pragma once
// Boost.Thread's switches change what boost::future is and which of its
// operations exist, so every translation unit of a program must be compiled
// with the same ones. The CMake targets Kesh::<library> and the pkg-config
// files carry them; a build that names the include directory by hand must
// give them itself. Included before any Boost.Thread header.
#if !defined(BOOST_THREAD_VERSION) || BOOST_THREAD_VERSION != 4 || !defined(BOOST_THREAD_PROVIDES_EXECUTORS) || \
    !defined(BOOST_THREAD_PROVIDES_FUTURE_CONTINUATION) || !defined(BOOST_THREAD_USES_MOVE)
#error "Boost.Thread switches missing: compile with -DBOOST_THREAD_VERSION=4 -DBOOST_THREAD_PROVIDES_EXECUTORS -DBOOST_THREAD_PROVIDES_FUTURE_CONTINUATION -DBOOST_THREAD_USES_MOVE (CMake: link Kesh::<library>; otherwise: pkg-config --cflags <library>)"
#endif
