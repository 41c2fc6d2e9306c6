/*
 * Holds the marks as one word per input in kinds_, plus rest_ for the inputs beyond that vector.
 * The operators and equality read both sides through KindsOf, so sets of different lengths combine
 * without padding. Whatever enters a set is cut to kAnswerKinds, which lets Any and the
 * comparisons test whole words.
 */
#include "core/link/probe_answers.h"

#include <algorithm>
#include <utility>

namespace torvane {

ProbeAnswers ProbeAnswers::Input(std::uint32_t in, std::uint32_t kinds) {
  ProbeAnswers answers;
  // The marked input is the last element, and FirstInput relies on that: input 2 gives {0, 0,
  // kinds}, and size 3 minus 1 is 2 again.
  answers.kinds_.assign(in + 1, 0);
  answers.kinds_[in] = kinds & kAnswerKinds;
  return answers;
}

ProbeAnswers ProbeAnswers::Every(std::uint32_t kinds) {
  ProbeAnswers answers;
  answers.rest_ = kinds & kAnswerKinds;
  return answers;
}

ProbeAnswers ProbeAnswers::FromKinds(std::vector<std::uint32_t> kinds) {
  ProbeAnswers answers;
  answers.kinds_ = std::move(kinds);
  for (std::uint32_t& k : answers.kinds_) k &= kAnswerKinds;
  return answers;
}

bool ProbeAnswers::Any() const {
  return rest_ != 0 ||
         std::any_of(kinds_.begin(), kinds_.end(), [](std::uint32_t k) { return k != 0; });
}

ProbeAnswers ProbeAnswers::First() const {
  for (const std::uint32_t kind : {kAnswerProbe2Reply, kAnswerNote, kAnswerProbe1Reply}) {
    for (std::uint32_t in = 0; in < kinds_.size(); ++in) {
      if ((kinds_[in] & kind) != 0) return Input(in, kind);
    }
    // No input in the vector has this kind, so the lowest one that does is the first past it:
    // input 3 when kinds_ has three entries.
    if ((rest_ & kind) != 0) return Input(static_cast<std::uint32_t>(kinds_.size()), kind);
  }
  return {};
}

std::uint32_t ProbeAnswers::FirstInput() const {
  const ProbeAnswers first = First();
  return first.kinds_.empty() ? 0 : static_cast<std::uint32_t>(first.kinds_.size() - 1);
}

template <typename Op>
ProbeAnswers ProbeAnswers::Combine(const ProbeAnswers& other, Op op) const {
  ProbeAnswers result;
  const std::size_t count = std::max(kinds_.size(), other.kinds_.size());
  result.kinds_.resize(count);
  for (std::uint32_t in = 0; in < count; ++in) {
    result.kinds_[in] = op(KindsOf(in), other.KindsOf(in)) & kAnswerKinds;
  }
  // Complementing rest_ too makes ~ of an empty set cover every input; without the mask, ~1 would
  // keep the high bits instead of giving 6.
  result.rest_ = op(rest_, other.rest_) & kAnswerKinds;
  return result;
}

ProbeAnswers ProbeAnswers::operator&(const ProbeAnswers& other) const {
  return Combine(other, [](std::uint32_t a, std::uint32_t b) { return a & b; });
}

ProbeAnswers ProbeAnswers::operator|(const ProbeAnswers& other) const {
  return Combine(other, [](std::uint32_t a, std::uint32_t b) { return a | b; });
}

ProbeAnswers ProbeAnswers::operator~() const {
  return Combine(*this, [](std::uint32_t a, std::uint32_t) { return ~a; });
}

// Compares meaning, not layout: {1} and {1, 0} are equal when both have rest_ 0.
bool ProbeAnswers::operator==(const ProbeAnswers& other) const {
  const std::size_t count = std::max(kinds_.size(), other.kinds_.size());
  for (std::uint32_t in = 0; in < count; ++in) {
    if (KindsOf(in) != other.KindsOf(in)) return false;
  }
  return rest_ == other.rest_;
}

}  // namespace torvane
