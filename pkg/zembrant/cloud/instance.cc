#include "pkg/zembrant/cloud/instance.h"
