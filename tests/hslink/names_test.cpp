#include <gtest/gtest.h>

#include <string>

#include "hslink/names.h"

namespace {

// A DOS program cannot open a file whose base is a device name, whatever its
// extension: such names are stored with a "_" after the base.
TEST(SafeDosName, DeviceNamesGetAnUnderscoreAndOthersStayAsTheyAre) {
  struct Case {
    const char* sent;
    const char* stored;
  } cases[] = {
      {"CON", "CON_"},
      {"con.txt", "CON_.TXT"},
      {"Nul", "NUL_"},
      {"AUX.ZIP", "AUX_.ZIP"},
      {"prn.", "PRN_"},
      {"COM1", "COM1_"},
      {"com4.dat", "COM4_.DAT"},
      {"LPT1.", "LPT1_"},
      {"lpt3.x", "LPT3_.X"},
      {"C:\\DOS\\CON.TXT", "CON_.TXT"},
      {" con ", "CON_"},
      // Not device names: left alone.
      {"COM5", "COM5"},
      {"LPT4.TXT", "LPT4.TXT"},
      {"COM", "COM"},
      {"CONFIG.SYS", "CONFIG.SYS"},
      {"NULL", "NULL"},
      {"XCON", "XCON"},
      {"CON.A.B", "CON_A.B"},  // DOS sees CON_A, no device
      {"CON_.TXT", "CON_.TXT"},
  };
  for (const Case& c : cases) EXPECT_EQ(hslink::SafeDosName(c.sent), c.stored) << c.sent;
}

}  // namespace
