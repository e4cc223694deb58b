// What the audiobook files share among themselves: job.json's writer, the byte limit of a job
// record, and two small text helpers. Nothing outside audio_files/ includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apps/studio/src/audio_files/audiobook.h"
#include "base/error.h"
#include "base/json.h"

namespace quenlo::audiobook_detail {

// A job.json larger than this is not read.
inline constexpr std::size_t kMaxJobBytes = 64 << 20;

// The job as job.json's object, members in field order.
void write_job(JsonWriter& w, const Job& j);

// Unicode scalar values in UTF-8 text: the bytes that do not continue a sequence.
std::uint64_t scalar_count(std::string_view s);

// `message` with `cause` under it.
Error with_cause(std::string message, Error cause);

}  // namespace quenlo::audiobook_detail
