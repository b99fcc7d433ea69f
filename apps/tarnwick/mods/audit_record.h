#pragma once
// The JSON tables of the audit record, shared by patch-audit.json and
// patch-state.json.

#include "qv-core/json.h"
#include "tarnwick/mods/patches.h"

namespace tarnwick {

qv::Result<void> read(const qv::json::Value& v, AuditPatch& out);
void write(qv::json::Writer& w, const AuditPatch& p);
void dump(qv::json::Dumper& d, const AuditPatch& p);

// Every member required but `build_id`; object or array form.
qv::Result<void> read_audit_record(const qv::json::Value& v, Audit& out);

}  // namespace tarnwick
