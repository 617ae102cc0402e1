// The one host header every external includes.
#pragma once

#include "kovra/max.h"
