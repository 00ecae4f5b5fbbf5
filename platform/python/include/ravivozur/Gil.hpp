#pragma once
// The interpreter lock and the end of a Python program, for every module
// built on ravivozur, a job in each header:
// - Gate.hpp: the way of the middleware's threads into Python, and the end
//   of the program;
// - WithoutGil.hpp: the way a call that may block gives the lock up and
//   takes it back;
// - Signals.hpp: where the signal handlers run while the main thread is
//   inside the libraries;
// - Forks.hpp: os.fork() and the gate;
// - ForeignRef.hpp: Python objects whose last owner may be a thread without
//   the lock.
#include <ravivozur/ForeignRef.hpp>
#include <ravivozur/Forks.hpp>
#include <ravivozur/Gate.hpp>
#include <ravivozur/Signals.hpp>
#include <ravivozur/WithoutGil.hpp>
