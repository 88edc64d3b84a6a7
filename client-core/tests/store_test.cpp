// The in-memory store: message cache, read states, events and maintenance.

#include <gtest/gtest.h>

#include "oru/client_core/store.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;
using m::Snowflake;
