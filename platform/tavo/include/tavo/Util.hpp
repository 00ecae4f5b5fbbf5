#pragma once
// All of the layer's small utilities at once; each has a header of its own
// under tavo/util/ for callers that need only one.
#include <tavo/rr/qos/ReplyTime.hpp>
#include <tavo/util/Hex.hpp>
#include <tavo/util/Properties.hpp>
#include <tavo/util/Time.hpp>
#include <tavo/util/Uuid.hpp>
