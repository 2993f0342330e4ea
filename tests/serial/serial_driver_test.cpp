// The UART driver and the line operations, on chips behind a scripted line,
// with the bus accesses they make recorded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/pc/pc.h"
#include "machine/runtime/runtime.h"
#include "machine/screen/screen.h"
#include "machine_setup.h"
#include "serial/serial.h"

namespace {

using machine::UartKind;
using machine::pc::BusAccess;

constexpr uint16_t kCom1 = 0x3F8;
constexpr uint16_t kCom2 = 0x2F8;

// These build expected traces. A read carries the value 0, since Show prints no value for reads.
BusAccess W(uint16_t port, uint8_t value) { return {true, port, value}; }
BusAccess R(uint16_t port) { return {false, port, 0}; }

// Accesses compared by direction and port, and by value for writes.
std::string Show(const std::vector<BusAccess>& v) {
  std::string s;
  char buf[24];
  for (const BusAccess& a : v) {
    // W(0x3FB, 0x80) becomes "W3FB=80 " and R(0x3F8) becomes "R3F8 ". For a read the format has no
    // place for the value, and the surplus argument is ignored. Comparing strings makes a failed
    // expectation readable.
    snprintf(buf, sizeof buf, a.write ? "W%03X=%02X " : "R%03X ", a.port, a.value);
    s += buf;
  }
  return s;
}

class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override { testkit::PowerOn(&clock_); }
  void TearDown() override { testkit::PowerOff(); }

  // The plain pointer has to be fetched before std::move hands the line over to the port. The test
  // steers the line through it, so it is good only while that line stays installed.
  machine::ScriptLine* Attach(int port, UartKind kind = UartKind::k16550A) {
    auto line = std::make_unique<machine::ScriptLine>();
    machine::ScriptLine* raw = line.get();
    machine::pc::InstallComPort(port, std::move(line), kind);
    return raw;
  }
  // Starting again empties the record, so a test calls this after its preparations and sees only
  // the accesses that follow.
  void StartTrace() {
    trace_.clear();
    machine::pc::SetBusTrace([this](const BusAccess& a) { trace_.push_back(a); });
  }
  // The trace limited to ports in [from, to], read values blanked.
  std::vector<BusAccess> Traced(uint16_t from, uint16_t to) const {
    std::vector<BusAccess> out;
    // The copy is intended: the value is blanked in the result while trace_ keeps what was read.
    for (BusAccess a : trace_) {
      if (a.port < from || a.port > to) continue;
      if (!a.write) a.value = 0;
      out.push_back(a);
    }
    return out;
  }
  std::vector<uint8_t> WritesTo(uint16_t port) const {
    std::vector<uint8_t> out;
    for (const BusAccess& a : trace_)
      if (a.write && a.port == port) out.push_back(a.value);
    return out;
  }
  std::vector<std::string> Console() const { return machine::screen::CapturedLines(); }
  // Unread bytes as the distance from read to write index around the ring: size 8, write 0 and
  // read 7 give (0 + 8 - 7) % 8 = 1.
  uint16_t Unread(uint8_t port) const {
    const PortState& s = Ports[port];
    return static_cast<uint16_t>((s.RxWriteIndex.load() + s.RxBufferSize - s.RxReadIndex.load()) % s.RxBufferSize);
  }

  machine::FakeClock clock_;
  std::vector<BusAccess> trace_;
};

// ---- PortSetLine -----------------------------------------------------------

TEST_F(SerialTest, SetLineAt2400WritesTheRegistersInOrderAndReadsTheReceiverOnce) {
  // 80h in the line control register (3FBh) opens the divisor latch, so the next two writes set
  // the speed: 115200 / 2400 = 48 = 30h, high byte 0. Only then does 03h close the latch and set 8
  // data bits, no parity, 1 stop bit. In another order the divisor bytes would go to the
  // transmitter and the interrupt enable register. 0Bh raises DTR, RTS and OUT2, and the final
  // read empties the receiver.
  Attach(1);
  StartTrace();
  PortSetLine(1, 2400, 0, 8, 1);
  std::vector<BusAccess> expected = {W(0x3FB, 0x80), W(0x3F8, 0x30), W(0x3F9, 0x00),
                                     W(0x3FB, 0x03), W(0x3FC, 0x0B), R(0x3F8)};
  EXPECT_EQ(Show(trace_), Show(expected));
  EXPECT_EQ(Show(Traced(0, 0xFFFF)), Show(expected));
}

// One call of PortSetLine with the three register values it should lead to.
struct LineCase {
  int32_t speed;
  uint8_t parity, data_bits, stop_bits;
  uint8_t divisor_low, divisor_high, lcr;
};

TEST_F(SerialTest, SetLineDivisorsAndLineControlValues) {
  // The divisor is 115200 / speed: 300 gives 384 = 0180h, so 80h low and 01h high. The line
  // control value is the data bits less 5, plus 4 for two stop bits, plus the parity code times 8:
  // 9600 with parity 3 and 7 bits gives 2 + 24 = 1Ah, and 8 bits with 2 stop bits gives 3 + 4 =
  // 07h.
  const LineCase cases[] = {
      {2400, 0, 8, 1, 0x30, 0x00, 0x03}, {9600, 3, 7, 1, 12, 0x00, 0x1A},  {19200, 0, 8, 2, 6, 0x00, 0x07},
      {38400, 0, 8, 1, 3, 0x00, 0x03},   {57600, 1, 8, 1, 2, 0x00, 0x0B},  {300, 0, 8, 1, 0x80, 0x01, 0x03},
      {115200, 7, 5, 1, 1, 0x00, 0x38},  {7, 0, 8, 1, 0x49, 0x40, 0x03},  // 16457: the quotient's low two bytes
      {0, 0, 8, 1, 0x00, 0x00, 0x03},  // no speed: the latch gets 0
  };
  Attach(2);
  for (const LineCase& c : cases) {
    StartTrace();
    PortSetLine(2, c.speed, c.parity, c.data_bits, c.stop_bits);
    std::vector<BusAccess> expected = {W(kCom2 + 3, 0x80), W(kCom2, c.divisor_low), W(kCom2 + 1, c.divisor_high),
                                       W(kCom2 + 3, c.lcr), W(kCom2 + 4, 0x0B), R(kCom2)};
    // The order of the six accesses is the same for each speed, including 0, where the latch is
    // still written.
    EXPECT_EQ(Show(Traced(kCom2, kCom2 + 7)), Show(expected)) << "speed " << c.speed;
  }
}

// ---- PortDetectUart --------------------------------------------------------

TEST_F(SerialTest, DetectionTellsTheFiveKindsOfAddressApart) {
  struct Case {
    bool present;
    UartKind kind;
    uint8_t result;
    const char* name;
  };
  // The result doubles as the index into UartNames, so the numbers and the order of the names must
  // stay in step.
  const Case cases[] = {{false, UartKind::k16550A, 0, "ERROR"},  {true, UartKind::k8250, 1, "8250"},
                        {true, UartKind::k16450, 2, "16450"},    {true, UartKind::k16550, 3, "16550"},
                        {true, UartKind::k16550A, 4, "16550A"}};
  for (const Case& c : cases) {
    if (c.present) {
      Attach(1, c.kind);
    } else {
      // An address with no chip behind it has to be installed as such, since the rounds share one
      // machine.
      machine::pc::InstallEmptyPort(1);
    }
    uint8_t result = PortDetectUart(1);
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_STREQ(UartNames[result], c.name);
  }
}

TEST_F(SerialTest, DetectionOfAnEmptyAddressWritesOnlyTheComplement) {
  machine::pc::InstallEmptyPort(2);
  StartTrace();
  EXPECT_EQ(PortDetectUart(2), UartError);
  // Reading line control gives FFh from an empty address, so its complement is 00h. When that does
  // not read back, there is no chip, and detection must stop before it writes to further
  // registers.
  EXPECT_EQ(Show(Traced(kCom2, kCom2 + 7)), Show({R(kCom2 + 3), W(kCom2 + 3, 0x00), R(kCom2 + 3)}));
}

TEST_F(SerialTest, DetectionLeavesA16550AsFifoAsItFoundIt) {
  Attach(1, UartKind::k16550A);
  // Scratch and line control get values of their own first, so that a probe which forgets to put
  // them back shows up below.
  machine::Outb(kCom1 + 7, 0x77);
  machine::Outb(kCom1 + 3, 0x03);
  EXPECT_EQ(PortDetectUart(1), Uart16550A);
  // Bits 6 and 7 of the interrupt identification register tell whether the FIFO is on: 01h is no
  // interrupt pending with the FIFO off, C1h the same with it on.
  EXPECT_EQ(machine::Inb(kCom1 + 2), 0x01) << "FIFO was off and stays off";
  EXPECT_EQ(machine::Inb(kCom1 + 7), 0x77) << "scratch register put back";
  EXPECT_EQ(machine::Inb(kCom1 + 3), 0x03) << "LCR put back";
  // The second round starts with the FIFO on, because a probe that simply switches it off at the
  // end would pass the first round.
  machine::Outb(kCom1 + 2, 0x01);
  EXPECT_EQ(PortDetectUart(1), Uart16550A);
  EXPECT_EQ(machine::Inb(kCom1 + 2), 0xC1) << "FIFO was on and stays on";
}

TEST_F(SerialTest, DetectionOfA16450SwitchesTheFifoOnAndOffAgain) {
  Attach(1, UartKind::k16450);
  StartTrace();
  EXPECT_EQ(PortDetectUart(1), Uart16450);
  // Reads of this port reach interrupt identification and writes reach FIFO control. WritesTo
  // keeps writes alone, so the probe's reads do not disturb the list.
  EXPECT_EQ(WritesTo(kCom1 + 2), (std::vector<uint8_t>{0x01, 0x00}));
}

// ---- PortOpen, PortClose ----------------------------------------------------

TEST_F(SerialTest, OpenUsesTheFifoOnlyWhereItWorks) {
  // What opening with the FIFO requested should do on each chip: the writes to FIFO control and
  // the handler that ends up in the vector.
  struct Case {
    UartKind kind;
    std::vector<uint8_t> fcr;
    machine::InterruptHandler handler;
  };
  // C7h switches the FIFO on, clears both directions and sets the receive trigger to 14 bytes. On
  // the three chips without a working FIFO a 00h follows to switch it off again, and the handler
  // without FIFO is hooked.
  const Case cases[] = {{UartKind::k16550A, {0xC7}, RxHandlerFifo<1>},
                        {UartKind::k16550, {0xC7, 0x00}, RxHandler<1>},
                        {UartKind::k16450, {0xC7, 0x00}, RxHandler<1>},
                        {UartKind::k8250, {0xC7, 0x00}, RxHandler<1>}};
  for (const Case& c : cases) {
    // Port 1 is still open from the round before, and an open port refuses a second PortOpen, so
    // each round begins with the driver and the machine reset.
    SerialResetForTest();
    machine::pc::Reset();
    Attach(1, c.kind);
    PortSetLine(1, 38400, 0, 8, 1);
    StartTrace();
    PortOpen(1, 4096, true);
    EXPECT_EQ(WritesTo(kCom1 + 2), c.fcr);
    // COM1 uses IRQ 4, and the first interrupt controller's lines start at vector 08h: 08h + 4 =
    // 0Ch. COM2 on IRQ 3 gets 0Bh.
    EXPECT_EQ(machine::GetIntVec(0x0C), c.handler);
    EXPECT_TRUE(Ports[1].PortActive);
    EXPECT_EQ(Ports[1].RxBufferSize, 4096);
    ASSERT_NE(Ports[1].RxBuffer, nullptr);
  }
}

TEST_F(SerialTest, OpenHooksTheVectorEnablesReceiveUnmasksAndClears) {
  Attach(2);
  PortSetLine(2, 38400, 0, 8, 1);
  // Taken before the open, since PortOpen must save exactly this handler for PortClose to put
  // back.
  machine::InterruptHandler before = machine::GetIntVec(0x0B);
  StartTrace();
  PortOpen(2, 4096, true);
  EXPECT_EQ(Ports[2].SavedVector, before);
  EXPECT_EQ(machine::GetIntVec(0x0B), RxHandlerFifo<2>);
  EXPECT_EQ(IrqVector(1), 0x0C);
  EXPECT_EQ(IrqVector(2), 0x0B);
  // After the FIFO: IER, then the mask, then the status reads and the EOI.
  std::vector<BusAccess> tail(trace_.end() - 7, trace_.end());
  for (BusAccess& a : tail)
    if (!a.write) a.value = 0;
  // The mask B8h has bit 3 set, which blocks IRQ 3; B8h & ~08h = B0h lets it through and leaves
  // the other lines alone. Reading receiver, line status and modem status afterwards clears
  // conditions that were pending on the chip, and 20h to port 20h is the end-of-interrupt command.
  EXPECT_EQ(Show(tail), Show({W(kCom2 + 1, 0x01), R(0x21), W(0x21, 0xB8 & ~0x08), R(kCom2), R(kCom2 + 5), R(kCom2 + 6),
                              W(0x20, 0x20)}));
  EXPECT_EQ(machine::Inb(0x21) & 0x08, 0);
}

// The chip here has a working FIFO, so the absent writes and the plain handler come from the false
// argument alone.
TEST_F(SerialTest, OpenWithoutFifoNeverWritesFcr) {
  Attach(1, UartKind::k16550A);
  StartTrace();
  PortOpen(1, 4096, false);
  EXPECT_TRUE(WritesTo(kCom1 + 2).empty());
  EXPECT_EQ(machine::GetIntVec(0x0C), RxHandler<1>);
}

TEST_F(SerialTest, PortsWithoutIrqAreNotSupportedAndNothingIsHooked) {
  // 3 and 4 have an entry in Ports but no interrupt; 0, 5 and 200 are no port numbers at all. The
  // message is the same for both sorts.
  for (int port : {3, 4, 0, 5, 200}) {
    machine::screen::ClearCaptured();
    StartTrace();
    PortOpen(static_cast<uint8_t>(port), 4096, true);
    EXPECT_EQ(Console(), std::vector<std::string>{"UART/ERROR: Port " + std::to_string(port) + " not supported."});
    // Reads are tolerated here; a write would already have changed a chip or the interrupt
    // controller.
    for (const BusAccess& a : trace_) EXPECT_FALSE(a.write) << "port " << port << " wrote " << Show({a});
  }
  EXPECT_FALSE(Ports[3].PortActive);
  EXPECT_EQ(Ports[3].RxBuffer, nullptr);
  // Vectors 08h to 0Fh belong to IRQ 0 to 7. Vector 0 is not touched by the driver and serves as
  // the sample of an unhooked one.
  for (int v = 0x08; v <= 0x0F; ++v) EXPECT_EQ(machine::GetIntVec(static_cast<uint8_t>(v)), machine::GetIntVec(0));
  EXPECT_EQ(machine::Inb(0x21), 0xB8);
  machine::screen::ClearCaptured();
  // Closing a port that did not open reports it, which is what the exit test further down relies
  // on to notice needless closes.
  PortClose(3);
  EXPECT_EQ(Console(), std::vector<std::string>{"UART/ERROR: Port no 3 is not active!"});
}

TEST_F(SerialTest, SecondOpenKeepsTheFirstBufferAndHandler) {
  machine::ScriptLine* line = Attach(1);
  PortSetLine(1, 38400, 0, 8, 1);
  PortOpen(1, 4096, true);
  // Three bytes are left unread on purpose: a second open that allocated again or reset the
  // indexes would lose them.
  line->PeerSends("abc");
  machine::Idle();
  machine::Idle();  // the FIFO's character time-out
  uint8_t* buffer = Ports[1].RxBuffer;
  StartTrace();
  // Size and FIFO setting both differ from the first open, so whichever of them took effect would
  // be seen.
  PortOpen(1, 100, false);
  EXPECT_EQ(Console(), std::vector<std::string>{"UART/ERROR: Schnittstelle 1 bereits aktiviert!"});
  EXPECT_TRUE(trace_.empty());
  EXPECT_EQ(Ports[1].RxBuffer, buffer);
  EXPECT_EQ(Ports[1].RxBufferSize, 4096);
  EXPECT_EQ(machine::GetIntVec(0x0C), RxHandlerFifo<1>);
  EXPECT_EQ(Unread(1), 3);
}

TEST_F(SerialTest, CloseUndoesTheOpen) {
  Attach(1);
  PortSetLine(1, 38400, 0, 8, 1);
  machine::InterruptHandler before = machine::GetIntVec(0x0C);
  PortOpen(1, 4096, true);
  StartTrace();
  PortClose(1);
  EXPECT_FALSE(Ports[1].PortActive);
  EXPECT_EQ(Ports[1].RxBuffer, nullptr);
  EXPECT_EQ(machine::GetIntVec(0x0C), before);
  // Bit 4 of the mask is IRQ 4; set again, the line is blocked as it was before the open.
  EXPECT_EQ(machine::Inb(0x21) & 0x10, 0x10);
  EXPECT_EQ(machine::Inb(kCom1 + 1), 0x00);
  EXPECT_EQ(machine::Inb(kCom1 + 2), 0x01) << "FIFO off";
  // Closing leaves DTR up, so a call in progress is not hung up by it. Hanging up is the work of
  // PortDropDtr.
  EXPECT_EQ(machine::Inb(kCom1 + 4), 0x0B) << "modem control untouched";
  EXPECT_EQ(WritesTo(kCom1 + 4), std::vector<uint8_t>{});
  EXPECT_TRUE(Console().empty());
  uint8_t ch = 0;
  EXPECT_FALSE(PortReadChar(1, ch)) << "a released buffer gives nothing";
}

// ---- Every end of the program closes the ports ------------------------------

bool g_previous_ran = false;
bool g_port_was_closed = false;
// Stands for an exit handler installed before the serial unit's. It notes whether port 2 was
// already closed and its vector back to the unhooked handler at the time it runs; the test resets
// both notes before each round.
void PreviousExitHandler() {
  g_previous_ran = true;
  g_port_was_closed = !Ports[2].PortActive && machine::GetIntVec(0x0B) == machine::GetIntVec(0);
}

TEST_F(SerialTest, EveryProgramEndClosesOpenPortsBeforeEarlierExitHandlers) {
  for (bool run_error : {false, true}) {
    SerialResetForTest();
    machine::pc::Reset();
    machine::ResetExitState();
    machine::screen::ClearCaptured();
    g_previous_ran = g_port_was_closed = false;
    machine::ExitProc = PreviousExitHandler;
    // SerialInit has to come after ExitProc is set, so that the handler above is the earlier one
    // which the driver's own exit handler must still let run.
    SerialInit();
    Attach(2);
    PortSetLine(2, 19200, 0, 8, 1);
    PortOpen(2, 4096, true);
    int code = -1;
    // Halt and RunError leave by throwing ProgramExit in the tests, so the exit handlers can be
    // judged after the catch.
    try {
      if (run_error) {
        machine::RunError(2, "ReadConfiguration");
      } else {
        machine::Halt(0);
      }
    } catch (const machine::ProgramExit& e) {
      code = e.code;
    }
    EXPECT_EQ(code, run_error ? 2 : 0);
    EXPECT_TRUE(g_previous_ran);
    EXPECT_TRUE(g_port_was_closed) << "ClosePortsAtExit ran first";
    // IRQ 3 is masked again, which shows a full close and not merely a cleared PortActive.
    EXPECT_EQ(machine::Inb(0x21) & 0x08, 0x08);
    std::vector<std::string> expected;
    if (run_error) expected.push_back("Runtime error 002 at ReadConfiguration.");
    // PortClose complains about an inactive port, so the exit handler may close only those that
    // are open; otherwise its complaints would appear here.
    EXPECT_EQ(Console(), expected) << "no message for the inactive ports 1, 3 and 4";
  }
}

TEST_F(SerialTest, NoMemoryForTheBufferStopsTheProgramWithNothingToUndo) {
  SerialInit();
  Attach(1);
  PortSetLine(1, 38400, 0, 8, 1);
  machine::InterruptHandler before = machine::GetIntVec(0x0C);
  // The failure is armed just before the open, so that it hits the request for the receive buffer.
  SerialFailNextAllocationForTest();
  int code = -1;
  try {
    PortOpen(1, 4096, true);
  } catch (const machine::ProgramExit& e) {
    code = e.code;
  }
  // 203 is Turbo Pascal's number for a heap overflow. The three checks at the end hold because the
  // buffer is obtained before the vector and the mask are touched.
  EXPECT_EQ(code, 203);
  EXPECT_EQ(Console(), std::vector<std::string>{"Runtime error 203 at PortOpen."});
  EXPECT_FALSE(Ports[1].PortActive);
  EXPECT_EQ(machine::GetIntVec(0x0C), before);
  EXPECT_EQ(machine::Inb(0x21), 0xB8);
}

// ---- The receive buffer -----------------------------------------------------

class RingTest : public SerialTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The port is prepared but not opened, since the tests choose the buffer size and the FIFO
  // setting themselves.
  void SetUp() override {
    SerialTest::SetUp();
    line_ = Attach(1);
    PortSetLine(1, 38400, 0, 8, 1);
  }
  std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    // i * 7 alone would repeat every 256 bytes, and a lost block of 256 would go unnoticed. i /
    // 251 shifts each round: byte 0 is 0, byte 256 is 1792 + 1, which is 1 in eight bits.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return v;
  }
  // Reads until `n` bytes came or the script has long run dry.
  std::vector<uint8_t> ReadAll(size_t n) {
    std::vector<uint8_t> got;
    // Idle lets the scripted line deliver more. After 10000 rounds the function returns what it
    // has, so missing bytes fail the comparison and do not hang the test.
    for (int idle = 0; got.size() < n && idle < 10000; ++idle) {
      uint8_t ch;
      while (got.size() < n && PortReadChar(1, ch)) {
        got.push_back(ch);
        // An index equal to the size would point behind the buffer, so both are checked after each
        // byte taken.
        EXPECT_LT(Ports[1].RxWriteIndex.load(), Ports[1].RxBufferSize);
        EXPECT_LT(Ports[1].RxReadIndex.load(), Ports[1].RxBufferSize);
      }
      machine::Idle();
    }
    return got;
  }
  machine::ScriptLine* line_ = nullptr;
};

TEST_P(RingTest, AFullBufferHoldsTheLineBackInsteadOfReadingAsEmpty) {
  PortOpen(1, 4096, GetParam());
  std::vector<uint8_t> data = Pattern(5000);
  // 5000 bytes meet a ring that takes 4095. One more stored byte would make the write index equal
  // to the read index, which means empty, so the other 905 must wait until ReadAll makes room.
  line_->PeerSends(data);
  for (int i = 0; i < 20; ++i) machine::Idle();
  EXPECT_EQ(Unread(1), 4095) << "4095 unread bytes can wait";
  EXPECT_TRUE(PortCharReady(1));
  EXPECT_EQ(ReadAll(data.size()), data);
  EXPECT_FALSE(PortCharReady(1));
}

// RingTest takes a parameter, but only its TEST_P tests may ask for it with GetParam. The TEST_F
// tests on the same class run once and pass the FIFO setting themselves.
INSTANTIATE_TEST_SUITE_P(FifoOnOff, RingTest, ::testing::Bool());

TEST_F(RingTest, IndexesWrapAtTheBufferSize) {
  // A ring of 8 holds 7 bytes, so the pattern fills it exactly and leaves both indexes at 7, the
  // last slot.
  PortOpen(1, 8, true);
  std::vector<uint8_t> data = Pattern(7);
  line_->PeerSends(data);
  EXPECT_EQ(ReadAll(7), data);
  EXPECT_EQ(Ports[1].RxReadIndex.load(), 7);
  line_->PeerSends("X");
  // One byte stays below the FIFO's trigger of 14, so it takes the second Idle and the character
  // time-out to bring it into the ring.
  machine::Idle();
  machine::Idle();
  EXPECT_EQ(Ports[1].RxWriteIndex.load(), 0) << "7 wraps to 0, never 8";
  uint8_t ch = 0;
  ASSERT_TRUE(PortReadChar(1, ch));
  EXPECT_EQ(ch, 'X');
  EXPECT_EQ(Ports[1].RxReadIndex.load(), 0);
}

// The character starts as 'q' to prove that a failed read does not write to it. Port 2 covers the
// case in which there is no buffer at all.
TEST_F(SerialTest, ReadingAnEmptyBufferLeavesTheCharacterAlone) {
  uint8_t ch = 'q';
  EXPECT_FALSE(PortReadChar(2, ch)) << "never opened";
  EXPECT_FALSE(PortCharReady(2));
  Attach(1);
  PortOpen(1, 4096, true);
  EXPECT_FALSE(PortReadChar(1, ch));
  EXPECT_FALSE(PortCharReady(1));
  EXPECT_EQ(ch, 'q');
}

TEST_F(RingTest, PeekShowsTheNextByteAndLeavesItForTheRead) {
  PortOpen(1, 4096, true);
  uint8_t ch = 'q';
  EXPECT_FALSE(PortPeekChar(1, ch));
  EXPECT_EQ(ch, 'q');
  line_->PeerSends("AB");
  machine::Idle();
  machine::Idle();
  ASSERT_TRUE(PortPeekChar(1, ch));
  EXPECT_EQ(ch, 'A');
  ASSERT_TRUE(PortPeekChar(1, ch));
  EXPECT_EQ(ch, 'A') << "a peek takes nothing";
  // Both bytes still arrive and in order, so the two peeks before did not move the read index.
  EXPECT_EQ(ReadAll(2), (std::vector<uint8_t>{'A', 'B'}));
  EXPECT_FALSE(PortPeekChar(1, ch));
  PortClose(1);
  EXPECT_FALSE(PortPeekChar(1, ch)) << "a released buffer shows nothing";
}

TEST_F(RingTest, AModemLineDropsCarriageReturnsAndEndsAtTheLineFeed) {
  PortOpen(1, 4096, true);
  line_->PeerSends("\r\nOK\r\nX");
  machine::Idle();
  machine::Idle();
  ShortString<255> line;
  uint8_t ch = 0;
  std::vector<ModemLineStep> steps;
  std::vector<std::string> lines;
  // Each call takes at most one byte, and kNoByte ends the loop without adding a step.
  for (ModemLineStep step; (step = PortReadModemLine(1, line, ch)) != ModemLineStep::kNoByte;) {
    steps.push_back(step);
    if (step == ModemLineStep::kLineEnded) {
      lines.push_back(line.str());
      // The caller empties the line after it has ended; unless it does, the next text would be
      // added to the old.
      line = "";
    }
  }
  using S = ModemLineStep;
  // Seven steps for the seven bytes CR LF O K CR LF X. A carriage return counts as kByteAdded
  // although it is left out of the text, so a caller can tell it from silence.
  EXPECT_EQ(steps, (std::vector<S>{S::kByteAdded, S::kLineEnded, S::kByteAdded, S::kByteAdded, S::kByteAdded,
                                   S::kLineEnded, S::kByteAdded}));
  EXPECT_EQ(lines, (std::vector<std::string>{"", "OK"}));
  EXPECT_EQ(line.str(), "X") << "an unfinished line stays for the next read";
  EXPECT_EQ(ch, 'X');
}

// ---- Modem lines and sends ---------------------------------------------------

TEST_F(SerialTest, ClearToSendLooksAtTheTransmitterOnlyWithCtsUp) {
  machine::ScriptLine* line = Attach(1);
  PortSetLine(1, 38400, 0, 8, 1);
  // With CTS down the modem status register (base + 6) settles the answer, and the line status
  // register is not read. With CTS up, line status (base + 5) is read second to see whether the
  // transmitter is free.
  line->SetCts(false);
  StartTrace();
  EXPECT_FALSE(PortClearToSend(1));
  EXPECT_EQ(Show(Traced(kCom1, kCom1 + 7)), Show({R(kCom1 + 6)}));
  line->SetCts(true);
  StartTrace();
  EXPECT_TRUE(PortClearToSend(1));
  EXPECT_EQ(Show(Traced(kCom1, kCom1 + 7)), Show({R(kCom1 + 6), R(kCom1 + 5)}));
}

TEST_F(SerialTest, DropAndRaiseDtrChangeOnlyDtr) {
  machine::ScriptLine* line = Attach(1);
  PortSetLine(1, 38400, 0, 8, 1);
  EXPECT_TRUE(line->Dtr());
  EXPECT_TRUE(PortCarrier(1));
  PortDropDtr(1);
  // DTR is bit 0 of modem control: 0Bh becomes 0Ah, and RTS and OUT2 stay up. OUT2 matters because
  // on a PC it lets the chip's interrupt through.
  EXPECT_EQ(machine::Inb(kCom1 + 4), 0x0A);
  EXPECT_FALSE(line->Dtr());
  EXPECT_EQ(line->dtr_drops(), 1);
  EXPECT_FALSE(PortCarrier(1)) << "the far end hung up";
  PortRaiseDtr(1);
  EXPECT_EQ(machine::Inb(kCom1 + 4), 0x0B);
  EXPECT_TRUE(line->Dtr());
}

TEST_F(SerialTest, CarrierIsMsrBit7Alone) {
  machine::ScriptLine* line = Attach(1);
  // CTS is bit 4 of the same register. The two are set opposite to each other in both halves, so a
  // test of the wrong bit would fail.
  line->SetCts(false);
  EXPECT_TRUE(PortCarrier(1));
  line->SetCarrier(false);
  line->SetCts(true);
  EXPECT_FALSE(PortCarrier(1));
  machine::pc::InstallEmptyPort(1);
  // FFh has all status bits set, so carrier, CTS and a free transmitter all seem present. Neither
  // call can therefore tell whether a chip is there.
  EXPECT_TRUE(PortCarrier(1)) << "an empty address reads FFh";
  EXPECT_TRUE(PortClearToSend(1));
}

TEST_F(SerialTest, SendsReachTheLine) {
  machine::ScriptLine* line = Attach(1);
  PortSetLine(1, 38400, 0, 8, 1);
  EXPECT_TRUE(PortSendChar(1, 'A'));
  EXPECT_TRUE(PortSendCharCts(1, 'T'));
  EXPECT_EQ(line->Sent(), "AT");
}

// Time here is the fake clock's, so the wait is measured exactly without the test taking that
// long.
TEST_F(SerialTest, SendWithCtsDownGivesUpAfterTheLimit) {
  machine::ScriptLine* line = Attach(1);
  PortSetLine(1, 38400, 0, 8, 1);
  line->SetCts(false);
  double start = machine::Uptime();
  EXPECT_FALSE(PortSendCharCts(1, 'x'));
  EXPECT_GE(machine::Uptime() - start, SendWaitLimit);
  EXPECT_LT(machine::Uptime() - start, SendWaitLimit + 0.1);
  // The byte given up is dropped and not kept for later: the 'y' sent next goes out alone.
  EXPECT_EQ(line->Sent(), "");
  EXPECT_TRUE(PortSendChar(1, 'y')) << "the plain send does not look at CTS";
  EXPECT_EQ(line->Sent(), "y");
}

TEST_F(SerialTest, SendWithCtsGoesOutWhenCtsComesUp) {
  machine::ScriptLine* line = Attach(1);
  PortSetLine(1, 38400, 0, 8, 1);
  line->SetCts(false);
  double start = machine::Uptime();
  // The send does not return while it waits, so CTS can only be raised from an idle hook that runs
  // during the wait.
  int hook = machine::AddIdleHook([&] {
    if (machine::Uptime() - start >= 2.0) line->SetCts(true);
  });
  EXPECT_TRUE(PortSendCharCts(1, 'z'));
  // The hook refers to line and start, which end with this test, so it must be removed before they
  // go.
  machine::RemoveIdleHook(hook);
  EXPECT_NEAR(machine::Uptime() - start, 2.0, 0.05);
  EXPECT_EQ(line->Sent(), "z");
}

}  // namespace
