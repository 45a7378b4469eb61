#pragma once
// The asynchronous HTTP/1.1 server the viewer is built on.
#include "tevik/http/app.hpp"
#include "tevik/http/request.hpp"
#include "tevik/http/response.hpp"
#include "tevik/http/router.hpp"
#include "tevik/http/server.hpp"
