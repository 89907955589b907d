#pragma once
// The engine's JSON values with their reader and writers.
#include "engine/json/reader.h"
#include "engine/json/value.h"
#include "engine/json/writer.h"
