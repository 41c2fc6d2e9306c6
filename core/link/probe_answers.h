// Which inputs answered a probe, and how: a set of (input, kind) marks, as
// many inputs as a link listens on. Used both for what came (a snapshot of
// the link's answers) and for what a caller looks for (a mask), so a mask
// may cover every input without knowing how many there are.
#pragma once

#include <cstdint>
#include <vector>

namespace torvane {

// The kinds of answer an input can give.
inline constexpr std::uint32_t kAnswerProbe2Reply = 1;  // PROBE_2_REPLY
inline constexpr std::uint32_t kAnswerNote = 2;         // ACK/NAK note while none was awaited
inline constexpr std::uint32_t kAnswerProbe1Reply = 4;  // PROBE_1_REPLY
inline constexpr std::uint32_t kAnswerKinds = 7;

class ProbeAnswers {
 public:
  ProbeAnswers() = default;  // none
  // `kinds` on input `in` alone.
  static ProbeAnswers Input(std::uint32_t in, std::uint32_t kinds);
  // `kinds` on every input.
  static ProbeAnswers Every(std::uint32_t kinds);
  // One input's kinds each, in input order (a snapshot).
  static ProbeAnswers FromKinds(std::vector<std::uint32_t> kinds);

  // The kinds marked on input `in`.
  std::uint32_t KindsOf(std::uint32_t in) const { return in < kinds_.size() ? kinds_[in] : rest_; }
  bool Any() const;
  explicit operator bool() const { return Any(); }
  // The mark that comes first: PROBE_2_REPLY before notes before
  // PROBE_1_REPLY, and of one kind the lowest input. None when empty.
  ProbeAnswers First() const;
  // The input of First(); 0 when empty.
  std::uint32_t FirstInput() const;

  ProbeAnswers operator&(const ProbeAnswers& other) const;
  ProbeAnswers operator|(const ProbeAnswers& other) const;
  ProbeAnswers operator~() const;
  ProbeAnswers& operator|=(const ProbeAnswers& other) { return *this = *this | other; }
  bool operator==(const ProbeAnswers& other) const;

 private:
  template <typename Op>
  ProbeAnswers Combine(const ProbeAnswers& other, Op op) const;

  std::vector<std::uint32_t> kinds_;  // by input
  std::uint32_t rest_ = 0;            // the kinds of every input past kinds_
};

// The masks the discovery passes look for.
inline const ProbeAnswers kProbe2ReplyBits = ProbeAnswers::Every(kAnswerProbe2Reply);
inline const ProbeAnswers kProbeNoteBits = ProbeAnswers::Every(kAnswerNote);
inline const ProbeAnswers kProbe1ReplyBits = ProbeAnswers::Every(kAnswerProbe1Reply);
inline const ProbeAnswers kAllProbeAnswers = ProbeAnswers::Every(kAnswerKinds);
inline ProbeAnswers Probe2ReplyBit(std::uint32_t input) {
  return ProbeAnswers::Input(input, kAnswerProbe2Reply);
}
inline ProbeAnswers ProbeNoteBit(std::uint32_t input) {
  return ProbeAnswers::Input(input, kAnswerNote);
}
inline ProbeAnswers Probe1ReplyBit(std::uint32_t input) {
  return ProbeAnswers::Input(input, kAnswerProbe1Reply);
}

}  // namespace torvane
