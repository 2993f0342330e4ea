// The UART chip models as a program sees them through the io bus.
#include <gtest/gtest.h>

#include <vector>

#include "machine/pc/pc.h"
#include "machine/runtime/runtime.h"
#include "pc_test_line.h"

namespace {

using machine::Inb;
using machine::Outb;
using machine::UartKind;

// Checks the UART models register by register through port reads and writes on COM1. The far end
// is a RecordingLine without a thread, so bytes given to it reach the chip when Idle() pumps the
// line, and a fake clock moves only when a test advances it. That makes each step repeatable: give
// bytes, pump, then read the registers. DeliveryTest adds the interrupt controller and a handler,
// and the remaining tests cover the vector table and the bus trace.
constexpr uint16_t kCom1 = 0x3F8;
// Offsets from the base port. Offset 0 also transmits when written, offset 2 is IIR when read and
// FCR when written, and offsets 0 and 1 become the divisor latch while LCR bit 7 is set.
enum : uint16_t { RBR = 0, IER = 1, IIR = 2, FCR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6, SCR = 7 };

class UartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine::SetClock(&clock_);
    machine::pc::Reset();
  }
  void TearDown() override {
    machine::pc::Reset();
    // Comes after Reset(), so the ports are gone before the clock they ran on is taken away;
    // clock_ dies with the fixture.
    machine::SetClock(nullptr);
  }

  // The port takes ownership of the line; the returned pointer is for looking into it and must not
  // be used once the port is reset.
  RecordingLine* Install(UartKind kind) {
    auto line = std::make_unique<RecordingLine>();
    RecordingLine* raw = line.get();
    machine::pc::InstallComPort(1, std::move(line), kind);
    return raw;
  }
  static uint8_t Get(uint16_t reg) { return Inb(kCom1 + reg); }
  static void Put(uint16_t reg, uint8_t value) { Outb(kCom1 + reg, value); }
  // Lets the line pump run without time passing.
  static void Pump() { machine::Idle(0); }

  machine::FakeClock clock_;
};

TEST_F(UartTest, EmptyAddressAndUnknownPortsReadFF) {
  machine::pc::InstallEmptyPort(1);
  for (uint16_t reg = 0; reg < 8; ++reg) {
    // Written first to show that an empty address does not hold on to a value.
    Put(reg, 0x00);
    EXPECT_EQ(Get(reg), 0xFF) << "register " << reg;
  }
  // COM3 and COM4 are empty at power-on, and so is an address with nothing on it.
  EXPECT_EQ(Inb(0x3E8 + LCR), 0xFF);
  EXPECT_EQ(Inb(0x2E8 + LSR), 0xFF);
  EXPECT_EQ(Inb(0x300), 0xFF);
}

struct KindCase {
  UartKind kind;
  // The 8250 has no scratch register, so its read gives 0xFF instead of the 0x5A written.
  uint8_t scratch_after_5a;
  // The top two bits tell of the FIFO: neither on the chips without one (0x01), bit 7 alone on the
  // 16550 (0x81), both on the 16550A (0xC1).
  uint8_t iir_after_fcr01;
};

class UartKindTest : public UartTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(UartKindTest, ScratchAndFifoIdentification) {
  const KindCase& c = GetParam();
  Install(c.kind);
  Put(SCR, 0x5A);
  EXPECT_EQ(Get(SCR), c.scratch_after_5a);
  EXPECT_EQ(Get(IIR), 0x01);  // power-on: FIFO off, nothing pending
  Put(FCR, 0x01);
  EXPECT_EQ(Get(IIR), c.iir_after_fcr01);
  Put(FCR, 0x00);
  EXPECT_EQ(Get(IIR), 0x01);
}

INSTANTIATE_TEST_SUITE_P(Kinds, UartKindTest,
                         ::testing::Values(KindCase{UartKind::k8250, 0xFF, 0x01}, KindCase{UartKind::k16450, 0x5A, 0x01},
                                           KindCase{UartKind::k16550, 0x5A, 0x81},
                                           KindCase{UartKind::k16550A, 0x5A, 0xC1}));

TEST_F(UartTest, UnusedBitsOfIerAndMcrReadZero) {
  Install(UartKind::k16550A);
  Put(IER, 0xFF);
  EXPECT_EQ(Get(IER), 0x0F);
  Put(MCR, 0xFF);
  EXPECT_EQ(Get(MCR), 0x1F);
  // Bit 7 is clear in 0x5B, so the divisor latch stays closed.
  Put(LCR, 0x5B);
  EXPECT_EQ(Get(LCR), 0x5B);  // LCR reads back whole
}

TEST_F(UartTest, DivisorLatchIsSeparateAndFormatReachesTheLineOnceProgrammed) {
  RecordingLine* line = Install(UartKind::k16550A);
  Put(IER, 0x05);
  Put(LCR, 0x80);
  // Low divisor byte 0x30 is 48, and 115200 / 48 gives the 2400 bps expected below.
  Put(RBR, 0x30);
  Put(IER, 0x00);
  EXPECT_EQ(Get(RBR), 0x30);
  EXPECT_EQ(Get(IER), 0x00);
  EXPECT_TRUE(line->formats.empty()) << "nothing is told while the latch is open";
  // Closing the latch is what passes the format on, now that divisor and framing are both
  // complete.
  Put(LCR, 0x03);
  EXPECT_EQ(Get(IER), 0x05) << "IER kept its value under the latch";
  ASSERT_EQ(line->formats.size(), 1u);
  EXPECT_EQ(line->formats[0].first, 2400);
  EXPECT_EQ(line->formats[0].second, 0x03);
  Put(LCR, 0x03);
  EXPECT_EQ(line->formats.size(), 1u) << "unchanged format is not told again";
  // Seven data bits with even parity: only the framing differs, and that is enough for a second
  // report.
  Put(LCR, 0x1A);
  ASSERT_EQ(line->formats.size(), 2u);
  EXPECT_EQ(line->formats[1].second, 0x1A);
}

TEST_F(UartTest, ReceiveStatusAndOverrun) {
  RecordingLine* line = Install(UartKind::k16450);
  EXPECT_EQ(Get(LSR), 0x60);  // transmitter empty, nothing received
  line->Give("AB");
  Pump();
  // The 0x60 of an idle transmitter plus data ready; 'A' fills the one-byte receiver and 'B' stays
  // with the line.
  EXPECT_EQ(Get(LSR), 0x61);
  EXPECT_EQ(Get(RBR), 'A');
  EXPECT_EQ(Get(LSR), 0x60) << "the line is held back while the chip is full";
  Pump();
  EXPECT_EQ(Get(RBR), 'B');
  EXPECT_EQ(Get(RBR), 'B') << "an empty receive register reads its last byte";

  // Overrun in loopback: two bytes into a one-byte receiver.
  Put(MCR, 0x10);
  // Looped bytes go straight into the receiver, so the holding back that protects line input does
  // not apply.
  Put(RBR, 'x');
  Put(RBR, 'y');
  EXPECT_EQ(Get(LSR), 0x63);
  EXPECT_EQ(Get(LSR), 0x61) << "reading LSR clears the error bits";
  // The newer byte has replaced 'x' in the receive register.
  EXPECT_EQ(Get(RBR), 'y');
}

TEST_F(UartTest, LoopbackFeedsTheReceiverAndModemInputsFromMcr) {
  RecordingLine* line = Install(UartKind::k16550A);
  Put(MCR, 0x03);  // DTR, RTS out to the line
  ASSERT_FALSE(line->controls.empty());
  EXPECT_EQ(line->controls.back(), std::make_pair(true, true));
  Put(MCR, 0x1B);  // loopback with DTR, RTS, OUT2
  EXPECT_EQ(line->controls.back(), std::make_pair(false, false)) << "outputs are inactive in loopback";
  // OUT1 is off in 0x1B, so RI, its loopback counterpart, reads 0.
  EXPECT_EQ(Get(MSR) & 0xF0, 0xB0);  // DCD (OUT2), DSR (DTR), CTS (RTS)
  Put(RBR, 0x42);
  EXPECT_EQ(Get(RBR), 0x42);
  EXPECT_TRUE(line->sent.empty());
  Put(MCR, 0x03);
  EXPECT_EQ(line->controls.back(), std::make_pair(true, true));
  Put(RBR, 0x43);
  EXPECT_EQ(line->sent, "C");
}

TEST_F(UartTest, ModemStatusDeltasAreClearedByReading) {
  RecordingLine* line = Install(UartKind::k16550A);
  EXPECT_EQ(Get(MSR), 0xB0) << "what the line shows at installation is no change";
  line->status.dcd = false;
  // No pump is needed: reading MSR picks up the line's present state. DCD is gone, and bit 3
  // reports its change on top of 0x30.
  EXPECT_EQ(Get(MSR), 0x38);  // DDCD, CTS, DSR
  EXPECT_EQ(Get(MSR), 0x30);
  line->status.cts = false;
  line->status.dcd = true;
  EXPECT_EQ(Get(MSR), 0xA9);  // DCD, DSR, DDCD, DCTS
  line->status.ri = true;
  EXPECT_EQ(Get(MSR) & 0x0F, 0x00) << "RI rising is no delta";
  line->status.ri = false;
  EXPECT_EQ(Get(MSR) & 0x0F, 0x04) << "RI falling sets TERI";
}

TEST_F(UartTest, FifoTriggerLevels) {
  RecordingLine* line = Install(UartKind::k16550A);
  Put(IER, 0x01);
  for (auto [fcr, level] : std::vector<std::pair<uint8_t, int>>{{0x01, 1}, {0x41, 4}, {0x81, 8}, {0xC1, 14}}) {
    // Switching the FIFO off drops the bytes left unread by the previous round, which would
    // otherwise count towards the next trigger level.
    Put(FCR, 0x00);
    Put(FCR, fcr);
    // For level 1 this is an empty string, so the check below sees an empty FIFO.
    line->Give(std::string(level - 1, 'z'));
    Pump();
    EXPECT_EQ(Get(IIR), 0xC1) << "below trigger " << level;
    line->Give("z");
    Pump();
    EXPECT_EQ(Get(IIR), 0xC4) << "at trigger " << level;
  }
  // The FIFO takes 16 bytes; the line keeps the rest until there is room.
  Put(FCR, 0x07);
  line->Give(std::string(20, 'q'));
  Pump();
  // 20 given, 16 taken, 4 left with the line.
  EXPECT_EQ(line->incoming.size(), 4u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(Get(RBR), 'q');
  EXPECT_EQ(Get(LSR) & 0x03, 0x00) << "no overrun";
}

TEST_F(UartTest, CharacterTimeoutAfterFourCharacterTimes) {
  RecordingLine* line = Install(UartKind::k16550A);
  Put(IER, 0x01);
  // Trigger level 14, so three bytes stay below it and only the timeout can raise an interrupt.
  Put(FCR, 0xC7);
  // Power-on divisor 12 (9600) with 8N1: a character takes 10/9600 s.
  Put(LCR, 0x03);
  // About 4.17 ms; the steps of 0.9 and 0.2 below stop just short of it and then pass it.
  const double four_chars = 4 * 10.0 / 9600;
  line->Give("abc");
  Pump();
  EXPECT_EQ(Get(IIR), 0xC1);
  clock_.Advance(four_chars * 0.9);
  Pump();
  EXPECT_EQ(Get(IIR), 0xC1);
  clock_.Advance(four_chars * 0.2);
  Pump();
  // 0xC0 for the FIFO plus 0x0C, the character timeout.
  EXPECT_EQ(Get(IIR), 0xCC);
  EXPECT_EQ(Get(RBR), 'a');
  EXPECT_EQ(Get(IIR), 0xC1) << "a read restarts the quiet time";
  clock_.Advance(four_chars * 1.1);
  Pump();
  EXPECT_EQ(Get(IIR), 0xCC);
  EXPECT_EQ(Get(RBR), 'b');
  EXPECT_EQ(Get(RBR), 'c');
  clock_.Advance(1.0);
  Pump();
  EXPECT_EQ(Get(IIR), 0xC1) << "an empty FIFO times out never";
}

TEST_F(UartTest, FifoControlFlushes) {
  RecordingLine* line = Install(UartKind::k16550A);
  Put(FCR, 0x01);
  line->Give("12345");
  Pump();
  Put(FCR, 0x01);
  EXPECT_EQ(Get(LSR) & 0x01, 0x01) << "the same enable bit again flushes nothing";
  Put(FCR, 0x03);
  EXPECT_EQ(Get(LSR) & 0x01, 0x00) << "bit 1 flushes the receive FIFO";
  EXPECT_EQ(Get(IIR), 0xC1) << "the FIFO stays on";
  line->Give("678");
  Pump();
  Put(FCR, 0x00);
  EXPECT_EQ(Get(LSR) & 0x01, 0x00) << "switching the FIFO off flushes it";
  EXPECT_EQ(Get(IIR), 0x01);
}

TEST_F(UartTest, InterruptIdentificationPriorities) {
  Install(UartKind::k16450);
  Put(MCR, 0x10);  // loopback: every source can be raised from here
  Put(IER, 0x0F);
  // DTR was off, so DSR rises in loopback and leaves a delta in MSR.
  Put(MCR, 0x11);  // DTR -> DSR: a modem status change
  Put(RBR, 'x');
  Put(RBR, 'y');  // overrun: a line status condition
  // All four sources are pending now. IIR shows the highest, and each following step clears one to
  // uncover the next: line status, received data, THRE, modem status.
  EXPECT_EQ(Get(IIR), 0x06);
  Get(LSR);
  EXPECT_EQ(Get(IIR), 0x04);
  Get(RBR);
  EXPECT_EQ(Get(IIR), 0x02);
  EXPECT_EQ(Get(IIR), 0x00) << "reading IIR with THRE shown clears it";
  Get(MSR);
  EXPECT_EQ(Get(IIR), 0x01);
  // Takes out bit 1 only, so that the next write enables THRE afresh.
  Put(IER, 0x0D);
  Put(IER, 0x0F);
  EXPECT_EQ(Get(IIR), 0x02) << "enabling THRE with the holding register empty interrupts";
  Put(RBR, 'z');
  // Removes the looped 'z', whose received-data interrupt would hide the lower-ranking THRE.
  Get(RBR);
  EXPECT_EQ(Get(IIR), 0x02) << "a written byte leaves at once and THRE is armed again";
}

// ---- Interrupt delivery --------------------------------------------------

std::vector<uint8_t> g_received;
// Plain globals are enough here, as the line has no thread and the handler runs within the test's
// own calls.
bool g_send_eoi = true;

// Takes one byte per interrupt, so the length of g_received is also the number of deliveries.
void CountingHandler() {
  g_received.push_back(Inb(kCom1 + RBR));
  if (g_send_eoi) Outb(0x20, 0x20);
}

class DeliveryTest : public UartTest {
 protected:
  void SetUp() override {
    UartTest::SetUp();
    g_received.clear();
    g_send_eoi = true;
    line_ = Install(UartKind::k16450);
    machine::SetIntVec(0x0C, CountingHandler);
    // OUT2 and the controller's mask are left as they are after reset, so that each test can open
    // or close one gate at a time.
    Put(IER, 0x01);
  }
  void Unmask() { Outb(0x21, Inb(0x21) & ~0x10); }
  RecordingLine* line_ = nullptr;
};

TEST_F(DeliveryTest, PowerOnMasksKeepTheComIrqsOff) {
  EXPECT_EQ(Inb(0x21) & 0x18, 0x18);
  // Only bits 1 and 6 are clear, which leaves IRQ 9 and IRQ 14 open on the second controller.
  EXPECT_EQ(Inb(0xA1), 0xBD);
  Put(MCR, 0x08);
  line_->Give("a");
  Pump();
  EXPECT_TRUE(g_received.empty());
  Unmask();
  // The byte that came in while masked was not lost; its request is delivered once the mask is
  // open.
  Pump();
  EXPECT_EQ(g_received, std::vector<uint8_t>{'a'});
}

TEST_F(DeliveryTest, Out2GatesTheInterruptLine) {
  Unmask();
  Put(MCR, 0x03);
  line_->Give("a");
  Pump();
  EXPECT_TRUE(g_received.empty());
  EXPECT_EQ(Get(IIR), 0x04) << "pending in the chip, but not passed on";
  // The same outputs plus OUT2, which lets the interrupt already pending in the chip through.
  Put(MCR, 0x0B);
  Pump();
  EXPECT_EQ(g_received, std::vector<uint8_t>{'a'});
}

TEST_F(DeliveryTest, NoFurtherInterruptUntilEndOfInterrupt) {
  Unmask();
  Put(MCR, 0x08);
  g_send_eoi = false;
  line_->Give("ab");
  Pump();
  EXPECT_EQ(g_received, std::vector<uint8_t>{'a'});
  EXPECT_EQ(Get(LSR) & 0x01, 0x01) << "the second byte waits in the chip";
  Pump();
  EXPECT_EQ(g_received.size(), 1u);
  Outb(0x20, 0x0B);  // OCW3: read the in-service register
  // Bit 4 is IRQ 4, still in service because the handler sent no end of interrupt.
  EXPECT_EQ(Inb(0x20), 0x10);
  Outb(0x20, 0x20);
  // The choice of register made by OCW3 persists, so this read shows the in-service register
  // again, now empty.
  EXPECT_EQ(Inb(0x20), 0x00);
  // Turns reads of port 0x20 back to the request register.
  Outb(0x20, 0x0A);
  Pump();
  EXPECT_EQ(g_received, (std::vector<uint8_t>{'a', 'b'}));
  // The handler still sends no end of interrupt, so the second delivery is finished by hand.
  Outb(0x20, 0x20);
}

TEST_F(DeliveryTest, MaskingStopsDelivery) {
  Unmask();
  Put(MCR, 0x08);
  Outb(0x21, Inb(0x21) | 0x10);
  line_->Give("a");
  Pump();
  EXPECT_TRUE(g_received.empty());
  // No OCW3 is needed first, since port 0x20 reads the request register by default; masking blocks
  // delivery but not the request.
  EXPECT_EQ(Inb(0x20) & 0x10, 0x10) << "the request shows in IRR";
}

TEST(VectorTableTest, EveryVectorStartsOnOneDefaultHandler) {
  machine::pc::Reset();
  machine::InterruptHandler first = machine::GetIntVec(0);
  ASSERT_NE(first, nullptr);
  for (int v = 0; v < 256; ++v) EXPECT_EQ(machine::GetIntVec(static_cast<uint8_t>(v)), first);
  first();  // does nothing
  machine::SetIntVec(0x0B, CountingHandler);
  EXPECT_EQ(machine::GetIntVec(0x0B), CountingHandler);
  machine::pc::Reset();
  // Reset() puts the default handler back over one that a program installed.
  EXPECT_EQ(machine::GetIntVec(0x0B), first);
}

TEST_F(UartTest, BusTraceSeesEveryAccessInOrder) {
  Install(UartKind::k16550A);
  std::vector<machine::pc::BusAccess> seen;
  // The callback holds a reference to seen, so it has to be removed before seen goes out of scope.
  machine::pc::SetBusTrace([&](const machine::pc::BusAccess& a) { seen.push_back(a); });
  Put(SCR, 0x12);
  Get(SCR);
  Inb(0x300);
  machine::pc::SetBusTrace(nullptr);
  Get(SCR);
  // The write, the read and the access to the unused port count; the read after the trace was
  // removed does not.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].write);
  EXPECT_EQ(seen[0].port, kCom1 + SCR);
  EXPECT_EQ(seen[0].value, 0x12);
  EXPECT_FALSE(seen[1].write);
  EXPECT_EQ(seen[1].value, 0x12);
  EXPECT_EQ(seen[2].port, 0x300);
  EXPECT_EQ(seen[2].value, 0xFF);
}

}  // namespace
