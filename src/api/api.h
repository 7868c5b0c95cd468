#pragma once

// Every record of the service API, with the reader and writer machinery.

#include "api/account_records.h"
#include "api/auth_records.h"
#include "api/destination_records.h"
#include "api/problem_records.h"
#include "api/sync_records.h"
