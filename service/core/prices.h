#pragma once

// The table lives in src/prices, shared with the collector; http/ still
// includes it by this name.
#include "prices/prices.h"
