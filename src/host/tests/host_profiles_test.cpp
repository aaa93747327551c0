// The settings the host takes from its communication profiles: the
// broadcast destinations of a UDP profile and the serial line's settings
// from the profile and its modem definition.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/host/kyxml_config_zelvo_host.hpp"
#include "framework/kyconnectionline.hpp"
#include "host/kyapphost.hpp"
#include "host_xml_root.hpp"

namespace {

using Config = KyXmlConfigZelvoHost;
using hosttest::Edits;
using hosttest::HostXmlRoot;

KyXmlTagInstance* Profile(KyAppHost& app, unsigned tag) {
  for (unsigned i = 0; i < app.GetConfig()->GetNumConnections(); ++i)
    if (app.GetConfig()->GetConnection(i)->GetId() == tag) return app.GetConfig()->GetConnection(i);
  return nullptr;
}

// Every address of every list the UDP profile names, in order.
TEST(HostProfiles, BroadcastListsResolveTheirAddressLists) {
  HostXmlRoot root({{"<addresslist addresslist_name=\"#1\">",
                     "<addresslist addresslist_name=\"#1\"><address address_value=\"10.1.1.255\"/>"
                     "<address address_value=\"host-b:1971\"/></addresslist>"
                     "<addresslist addresslist_name=\"lab\"><address address_value=\"10.2.0.1-10.2.0.9\"/>"},
                    {"<broadcastlist broadcastlist_name=\"#1\"/>",
                     "<broadcastlist broadcastlist_name=\"#1\"/><broadcastlist broadcastlist_name=\"lab\"/>"}});
  KyApp::ResetCloseOnceForTesting();
  KyAppHost app;
  ASSERT_EQ(app.OnOpenConfiguration(), 0);
  KyXmlTagInstance* udp = Profile(app, Config::TAG_udp);
  ASSERT_NE(udp, nullptr);
  KyList<KyBroadcastAddress> list(32);
  EXPECT_TRUE(app.SetBroadcastLists(&list, udp));
  std::vector<std::string> texts;
  for (int i = 0; i < list.GetCount(); ++i) texts.push_back(list.GetAt(i).GetValue());
  EXPECT_EQ(texts, (std::vector<std::string>{"10.1.1.255", "host-b:1971", "10.2.0.1-10.2.0.9"}));
  EXPECT_FALSE(app.SetBroadcastLists(nullptr, udp));
}

// The serial line takes the profile's rate (0: the modem's highest rate),
// dial mode, null-modem and call-back settings, the modem's strings and,
// with the modem's preferred flow control, the modem's RTS/CTS.
TEST(HostProfiles, SerialLineFromProfileAndModem) {
  struct Case {
    const char* profile;  // attributes added to the serial profile
    const char* modem;    // attributes added to the modem definition
    unsigned rate;
    bool rtscts;
    unsigned dialmode;
  } cases[] = {
      {"data_rate=\"0\"", "maxbaud=\"115200\"", 115200, true, 0},
      {"data_rate=\"0\"", "", 38400, true, 0},
      {"data_rate=\"9600\" dialmode=\"dialmode_pulse\"", "maxbaud=\"115200\"", 9600, true, 1},
      {"flow_control=\"handshake_modem_preferred\"", "rtscts=\"0\"", 38400, false, 0},
      {"flow_control=\"handshake_hard\"", "rtscts=\"0\"", 38400, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " / " + c.modem);
    HostXmlRoot root({{"<serial ", std::string("<serial nullmodem=\"1\" callback_wait=\"33\" ") +
                                       c.profile + " "},
                      {"<modem name=\"Hayes\"", std::string("<modem name=\"Hayes\" ") + c.modem}});
    KyApp::ResetCloseOnceForTesting();
    KyAppHost app;
    ASSERT_EQ(app.OnOpenConfiguration(), 0);
    KyXmlTagInstance* serial = Profile(app, Config::TAG_serial);
    ASSERT_NE(serial, nullptr);
    KyConnectionLineSerial line(nullptr, nullptr);
    EXPECT_TRUE(app.SetSerialProperties(&line, serial));
    EXPECT_EQ(line.GetDataRate(), c.rate);
    EXPECT_EQ(line.GetRtscts(), c.rtscts);
    EXPECT_EQ(line.GetDialmode(), c.dialmode);
    EXPECT_TRUE(line.GetNullModem());
    EXPECT_EQ(line.GetCallbackWait(), 33u);
    EXPECT_STREQ(line.GetStringDial(), "ATD?D");
    EXPECT_STREQ(line.GetStringHangup(), "ATH0S0=0");
    EXPECT_STREQ(line.GetStringSetup2(), "AT&C1&D2S10=20");
    EXPECT_STREQ(line.GetStringAnswer(), "ATS0=1");
  }
}

// A profile naming no existing modem leaves the line's own settings.
TEST(HostProfiles, SerialLineWithoutModemKeepsDefaults) {
  HostXmlRoot root(Edits{{"<modem name=\"Hayes\"", "<modem name=\"Other\""}});
  KyApp::ResetCloseOnceForTesting();
  KyAppHost app;
  ASSERT_EQ(app.OnOpenConfiguration(), 0);
  KyConnectionLineSerial line(nullptr, nullptr);
  const unsigned rate = line.GetDataRate();
  EXPECT_FALSE(app.SetSerialProperties(&line, Profile(app, Config::TAG_serial)));
  EXPECT_EQ(line.GetDataRate(), rate);
  EXPECT_STREQ(line.GetStringDial(), "");
}

}  // namespace
