// What tells a reload that a test's entry changed: a digest of its canonical text.
#pragma once

#include "metrics/metrics.h"
#include "platform/crypto/sha256.h"

namespace exporter {

// SHA-256 of a test entry's canonical text: equal for entries a reload may keep running.
using EntryDigest = helpers::Sha256Digest;

EntryDigest EntryKey(const metrics::Test& t);

}  // namespace exporter
