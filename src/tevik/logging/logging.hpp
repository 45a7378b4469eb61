#pragma once
// The hierarchical logging framework: loggers, records, formatters, handlers, configuration.
#include "tevik/logging/config.hpp"
#include "tevik/logging/formatter.hpp"
#include "tevik/logging/handler.hpp"
#include "tevik/logging/levels.hpp"
#include "tevik/logging/logger.hpp"
#include "tevik/logging/percent.hpp"
#include "tevik/logging/record.hpp"
#include "tevik/logging/stream.hpp"
