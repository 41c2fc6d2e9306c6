// What a run of the dialog's worker asks of the system around the upgrade:
// the system kept awake from the start of every run to its end, however it
// ends, and a signed tool changed after signing stopped before anything is
// sent. Both through test doubles of the system's side.
#include <gtest/gtest.h>

#include <stdexcept>

#include "apps/dialog/worker/message_queue_window.h"
#include "apps/dialog/worker/run_upgrade.h"
#include "platform/windows/keep_awake.h"
#include "platform/windows/self_signature.h"
#include "testing/rigs/upgrade_rig.h"

namespace torvane {
namespace {

using testing::Ports;
using testing::SamplePayload;
using testing::UpgradeRig;
using namespace std::chrono_literals;

// SetThreadExecutionState's values, written out: ES_CONTINUOUS |
// ES_SYSTEM_REQUIRED to hold, ES_CONTINUOUS alone to let go.
constexpr std::uint32_t kHold = 0x80000001;
constexpr std::uint32_t kRelease = 0x80000000;

class RecordedState final : public ExecutionState {
 public:
  void Set(std::uint32_t flags) override { flags_.push_back(flags); }
  std::vector<std::uint32_t> flags_;
};

class FixedVerdict final : public SignatureVerifier {
 public:
  explicit FixedVerdict(SignatureVerdict verdict) : verdict_(verdict) {}
  SignatureVerdict Verify(const std::filesystem::path& file) override {
    asked_.push_back(file);
    return verdict_;
  }
  SignatureVerdict verdict_;
  std::vector<std::filesystem::path> asked_;
};

class ThrowingVerifier final : public SignatureVerifier {
 public:
  SignatureVerdict Verify(const std::filesystem::path&) override {
    throw std::runtime_error("cannot read the file");
  }
};

// The dialog's worker over a rig's machine and image, with the doubles.
struct GuardedWorker {
  GuardedWorker(UpgradeRig& rig, SignatureVerifier& verifier)
      : worker(Setup(rig), RunSafeguards{&state, &verifier}) {
    worker.SetMainWnd(&window);
  }
  static UpgradeSetup Setup(UpgradeRig& rig) {
    UpgradeSetup setup = rig.setup();
    setup.services = &rig.sim();
    setup.clock = &rig.sim().clock();
    return setup;
  }
  RecordedState state;
  MessageQueueWindow window;
  CRunUpgrade worker;
};

struct Ending {
  const char* name;
  std::uint32_t ports;  // inputs and outputs alike
  bool plugged;
  SimDeviceOptions device;
  RunOutcome outcome;
};

SimDeviceOptions InLoader() {
  SimDeviceOptions options;
  options.start_in_loader = true;
  return options;
}

SimDeviceOptions Then(SimDeviceOptions options, std::uint32_t SimDeviceOptions::*field,
                      std::uint32_t value) {
  options.*field = value;
  return options;
}

// Every way a run ends holds the system awake once at its start and lets
// go once at its end.
TEST(RunSafeguards, EveryRunHoldsTheSystemAwakeOnceAndLetsGoAtItsEnd) {
  const Ending endings[] = {
      {"complete", 1, true, InLoader(), RunOutcome::kComplete},
      {"no MIDI ports at all", 0, false, {}, RunOutcome::kFailed},
      {"no device on the ports", 1, false, {}, RunOutcome::kFailed},
      {"device lost mid-transfer", 1, true,
       Then(InLoader(), &SimDeviceOptions::vanish_after_block, 2), RunOutcome::kFailed},
      {"device silent mid-transfer", 1, true,
       Then(InLoader(), &SimDeviceOptions::silent_after_block, 2), RunOutcome::kFailed},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    UpgradeRig rig(Ports(e.ports, e.ports));
    if (e.plugged) rig.Plug(e.device);
    rig.SetPayload(SamplePayload(200));
    FixedVerdict unsigned_tool(SignatureVerdict::kUnsigned);
    GuardedWorker w(rig, unsigned_tool);

    w.worker.OnStartUpgrade(0, 0);

    EXPECT_EQ(w.state.flags_, (std::vector<std::uint32_t>{kHold, kRelease}));
    EXPECT_EQ(w.worker.last_outcome(), e.outcome);
    // Asked once, about the file that carries the image.
    EXPECT_EQ(unsigned_tool.asked_, std::vector<std::filesystem::path>{rig.setup().image_path});
  }
}

TEST(RunSafeguards, AnExceptionInTheRunStillLetsTheSystemSleep) {
  UpgradeRig rig(Ports(1, 1));
  rig.Plug(InLoader());
  rig.SetPayload(SamplePayload(200));
  ThrowingVerifier verifier;
  GuardedWorker w(rig, verifier);

  EXPECT_THROW(w.worker.OnStartUpgrade(0, 0), std::runtime_error);
  EXPECT_EQ(w.state.flags_, (std::vector<std::uint32_t>{kHold, kRelease}));
}

// Only a digest that no longer matches stops the run, before discovery:
// one line, Start enabled again, nothing sent. Every other verdict runs as
// an unsigned tool does.
TEST(RunSafeguards, OnlyAChangedSignedToolIsStoppedBeforeAnythingIsSent) {
  struct Case {
    SignatureVerdict verdict;
    bool stopped;
  };
  for (const Case c :
       {Case{SignatureVerdict::kUnsigned, false}, Case{SignatureVerdict::kHolds, false},
        Case{SignatureVerdict::kNotJudged, false}, Case{SignatureVerdict::kDigestMismatch, true}}) {
    SCOPED_TRACE(static_cast<int>(c.verdict));
    UpgradeRig rig(Ports(1, 1));
    SimDevice& device = rig.Plug(InLoader());
    rig.SetPayload(SamplePayload(200));
    FixedVerdict verifier(c.verdict);
    GuardedWorker w(rig, verifier);

    w.worker.OnStartUpgrade(0, 0);

    std::vector<std::uint32_t> order;
    std::vector<std::wstring> lines;
    while (auto message = w.window.Next(0ms)) {
      order.push_back(message->message);
      if (message->message == WM_UPGRADE_STATUS) lines.push_back(*message->text);
    }
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), WM_UPGRADE_ENABLE);
    EXPECT_EQ(order.back(), WM_UPGRADE_ENABLE);
    EXPECT_EQ(w.state.flags_, (std::vector<std::uint32_t>{kHold, kRelease}));
    if (c.stopped) {
      EXPECT_EQ(order, (std::vector<std::uint32_t>{WM_UPGRADE_ENABLE, WM_UPGRADE_STATUS,
                                                   WM_UPGRADE_ENABLE}));
      EXPECT_EQ(lines, std::vector<std::wstring>{
                           L"ERROR:: the firmware does not match the tool's signature"});
      EXPECT_TRUE(device.Report().received.empty()) << "the device was sent something";
      EXPECT_EQ(w.worker.last_outcome(), RunOutcome::kFailed);
      // The line's 10 ms pause, and nothing else: no discovery ran.
      ASSERT_EQ(rig.clock().Sleeps().size(), 1u);
      EXPECT_EQ(rig.clock().Sleeps()[0].length, 10ms);
    } else {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), L"Complete!!!");
      EXPECT_TRUE(device.Report().completed);
      EXPECT_EQ(w.worker.last_outcome(), RunOutcome::kComplete);
    }
  }
}

// What Windows answers, as a run takes it: only a digest mismatch stops it;
// an untrusted, expired or untimestamped signature is Windows' to warn about.
TEST(RunSafeguards, OnlyABadDigestFromWinVerifyTrustIsAMismatch) {
  struct Case {
    std::uint32_t result;
    SignatureVerdict verdict;
  };
  const Case cases[] = {
      {0x00000000, SignatureVerdict::kHolds},
      {0x80096010, SignatureVerdict::kDigestMismatch},  // TRUST_E_BAD_DIGEST
      {0x800B0100, SignatureVerdict::kNotJudged},       // TRUST_E_NOSIGNATURE
      {0x800B0109, SignatureVerdict::kNotJudged},       // CERT_E_UNTRUSTEDROOT
      {0x800B0101, SignatureVerdict::kNotJudged},       // CERT_E_EXPIRED
      {0x800B010A, SignatureVerdict::kNotJudged},       // CERT_E_CHAINING
      {0x80096019, SignatureVerdict::kNotJudged},       // TRUST_E_BASIC_CONSTRAINTS
      {0x800B0004, SignatureVerdict::kNotJudged},       // TRUST_E_SUBJECT_NOT_TRUSTED
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(VerdictOfTrustResult(static_cast<std::int32_t>(c.result)), c.verdict);
  }
}

}  // namespace
}  // namespace torvane
