// Everything driver code needs from the kernel stand-in, in one include.
#pragma once

#include "driver/platform/dispatcher.h"
#include "driver/platform/dpc.h"
#include "driver/platform/interlocked.h"
#include "driver/platform/interrupt.h"
#include "driver/platform/irql.h"
#include "driver/platform/ke_time.h"
#include "driver/platform/list.h"
#include "driver/platform/object.h"
#include "driver/platform/pool.h"
#include "driver/platform/rtl_memory.h"
#include "driver/platform/status.h"
#include "driver/platform/sync.h"
#include "driver/platform/system_info.h"
#include "driver/platform/thread.h"
#include "driver/platform/timer.h"
#include "driver/platform/types.h"
