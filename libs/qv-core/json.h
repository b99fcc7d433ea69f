#pragma once
// The one JSON layer of the system, one header per topic:
//   json_value.h    the document tree, positions, positioned errors
//   json_reader.h   `parse` and the typed `read` overloads, variants
//   json_writer.h   `Writer` (compact / indented), float texts, `write` overloads
//   json_dump.h     `Dumper`, the people-readable dump form
//   json_records.h  `Record`/`Field` tables: reader, writer and dump from one row per field
// Errors of every step read "<message> at line L column C" (columns count bytes from 1).

#include "qv-core/json_dump.h"
#include "qv-core/json_reader.h"
#include "qv-core/json_records.h"
#include "qv-core/json_value.h"
#include "qv-core/json_writer.h"
