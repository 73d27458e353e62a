#pragma once

// The logger: levels, field values, entries, records and the three handlers.

#include "pkg/common/log/clock.h"
#include "pkg/common/log/entry.h"
#include "pkg/common/log/handler.h"
#include "pkg/common/log/handlers.h"
#include "pkg/common/log/level.h"
#include "pkg/common/log/logger.h"
#include "pkg/common/log/record.h"
#include "pkg/common/log/value.h"
