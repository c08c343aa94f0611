/*
 * What a network card driver needs from the IP stack: packet buffers and
 * adapter registration.
 */
#pragma once

#include "IPStack/adapters.h"
#include "IPStack/buffer.h"
