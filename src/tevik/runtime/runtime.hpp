#pragma once
// The asynchronous core: the loop, the worker pool, task helpers and the lock.
#include "tevik/runtime/async_lock.hpp"
#include "tevik/runtime/gather.hpp"
#include "tevik/runtime/loop.hpp"
#include "tevik/runtime/outcome.hpp"
#include "tevik/runtime/pool.hpp"
