// The local files under ~/.zelvo, one header per record: the stored login, the settings,
// the worker's persisted progress, its process record (lock and PID file) and its
// activity record. Including this one gives them all.
#pragma once

#include "store/activity.h"
#include "store/home.h"
#include "store/login.h"
#include "store/progress.h"
#include "store/settings.h"
#include "store/worker_lock.h"
