// The session's report lines, byte for byte, for a known session.
#include "session_log.h"

#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "opts.h"
#include "records.h"

namespace {

// Feeds hand-filled views to the session's formatting functions and compares the resulting text,
// mostly as whole lines, so that a changed space, label or decimal fails. No socket is opened and
// the library is not started. The line formatters write to a buffer the test passes, while the
// summary functions write to the log, so their tests create a LogCapture before the call. The
// builders session and tx_summary return a fresh view by value, which a test can alter without
// affecting the others.
const char* kUuid = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

// Joins the scaled value and the unit text that quib_rate_scale hands back through its second
// argument. Units step by 1000, not 1024: 1500000 gives 1.50 and "mbps".
std::string rate(uint64_t bps) {
  const char* l;
  double v = quib_rate_scale(bps, &l);
  char buf[64];
  snprintf(buf, sizeof buf, "%0.2f%sbps", v, l);
  return buf;
}

TEST(SessionLog, RateTextsAndNames) {
  EXPECT_EQ(rate(999), "999.00bps");
  EXPECT_EQ(rate(1000), "1.00kbps");
  EXPECT_EQ(rate(1500000), "1.50mbps");
  EXPECT_EQ(rate(5000000000ULL), "5.00gbps");
  EXPECT_EQ(rate(2000000000000ULL), "2.00tbps");
  EXPECT_EQ(rate(3000000000000000ULL), "3.00pbps");
  // The largest 64-bit value, about 18.45 times 10 to the 18th, must still find a unit.
  EXPECT_EQ(rate(~0ULL), "18.45ebps");

  sdktest::LogCapture logs;
  struct Case {
    uint32_t policy, priority;
    const char* name;
  };
  // Under policy 1 the priority decides the name: 1 gives "high", while 2 and 0 both give "fair".
  // Policy 0 stays "fixed" even with priority 1.
  for (Case c :
       {Case{0, 1, "fixed"}, Case{2, 0, "low"}, Case{1, 1, "high"}, Case{1, 2, "fair"}, Case{1, 0, "fair"},
        Case{3, 0, "high"}, Case{4, 0, "fair"}, Case{5, 0, "low"}, Case{9, 0, "unknown"}})
    EXPECT_STREQ(quib_policy_name(c.policy, c.priority), c.name) << c.policy;
  EXPECT_EQ(logs.count("Unknown policy", 1), 4);
  EXPECT_EQ(logs.count("Unknown transfer policy 9", 1), 1);

  EXPECT_STREQ(quib_module_name(4), "laq");
  EXPECT_STREQ(quib_module_name(5), "unknown");
  EXPECT_STREQ(quib_cipher_name(41558), "aes-256");
  EXPECT_STREQ(quib_cipher_name(7), "unknown");
  EXPECT_STREQ(quib_role_name(1), "server");
  EXPECT_STREQ(quib_role_name(2), "client");
}

// The receive and transmit sides get different values, so that a swapped pair shows in the text.
// Fields not set here stay zero or null, and the expected lines rely on that: the null peeros, for
// one, prints as "-".
quib_sess_view session() {
  quib_sess_view v{};
  v.prefix = "7:";
  v.event = "Start";
  v.uuid = kUuid;
  v.role = 2;
  v.local = "127.0.0.1:40000";
  v.peer = "127.0.0.1:33001";
  v.os = "Linux 6.1.0-18-amd64 #1 SMP";
  v.peerver = "1.0.0.434";
  v.proto[0] = 0x200bf;
  v.proto[1] = 0x40000;
  v.proto[3] = 0x40000;
  v.rx.policy = 1;
  v.rx.priority = 2;
  v.rx.target = 100000000;
  v.rx.tcp_fair = 1;
  v.rx.rc_module = 4;
  v.tx.policy = 0;
  v.tx.target = 1000000000;
  v.tx.min = 1000;
  v.tx.rc_module = 1;
  v.cipher = 41256;
  v.dgram_rx = 1492;
  v.dgram_tx = 1516;
  v.rtt_auto = 1;
  v.vl_local_tx = 50000000;
  v.probe_rate_kbps = 10000;
  return v;
}

TEST(SessionLog, StartAndParameterLines) {
  quib_sess_view v = session();
  char buf[2048];
  quib_fmt_sess_line(buf, sizeof buf, &v);
  EXPECT_STREQ(buf,
               "7:QUIB Start uuid=6ba7b810-9dad-41d1-80b4-00c04fd430c8 role=client status= "
               "local=127.0.0.1:40000 peer=127.0.0.1:33001 os=\"Linux 6.1.0-18-amd64 #1 SMP\" "
               "ver=1.0.0.434 peeros=\"-\" peerver=1.0.0.434 proto_sess=200bf proto_udp=40000 "
               "proto_bwmeas=0 proto_data=40000");
  quib_fmt_param_line(buf, sizeof buf, &v);
  // In each pair the receive side comes first. So vl_local_tx, the only link capacity set, appears
  // as the second number of vl_local=0/50000000, and tcp_mode=yes/no comes from tcp_fair being set
  // for receive only.
  EXPECT_STREQ(buf,
               "7:QUIB Param(rx/tx) target=100.00mbps/1.00gbps min=0.00bps/1.00kbps "
               "policy=fair/fixed cipher=aes-128 dgram_sz=1492/1516 tcp_mode=yes/no rtt_auto=yes "
               "cookie=\"-\" vl_local=0/50000000 vlink_remote=0/0 vl_sess_id=0 proxy_ip= "
               "rc_alg=laq/delay");
  quib_fmt_dbg_line(buf, sizeof buf, &v);
  // This line has its own conventions: rates carry three decimals instead of two, os and peeros
  // stand without quotes, and the unset user prints as "(null)".
  EXPECT_STREQ(buf,
               "7:QUIB Session uuid=6ba7b810-9dad-41d1-80b4-00c04fd430c8 user=(null) "
               "local=127.0.0.1:40000 peer=127.0.0.1:33001 policy=fair/fixed "
               "target=100.000mbps/1.000gbps min=0.000bps/1.000kbps bwmeasop=0 bwprobesz=0 "
               "bwproberate=10000kbps os=Linux 6.1.0-18-amd64 #1 SMP ver=1.0.0.434 peeros=- "
               "peerver=1.0.0.434 proto_sess=200bf proto_udp=40000 proto_bwmeas=0 "
               "proto_data=40000");
}

TEST(SessionLog, PeerTextIsEscapedAndErrorsShowInStatus) {
  quib_sess_view v = session();
  v.event = nullptr;
  v.role = 1;
  v.errcode = 30;
  // Holds what could break a quoted field or a log line: a quote, a newline, an escape character
  // and a backslash. Quote and backslash gain a backslash in front; the control characters become
  // a backslash, x and two upper-case hex digits.
  v.peeros = "evil\"os\n\x1b[31m\\";
  v.peerver = "2\r\nX";
  char buf[2048];
  quib_fmt_sess_line(buf, sizeof buf, &v);
  EXPECT_STREQ(buf,
               "7:QUIB - uuid=6ba7b810-9dad-41d1-80b4-00c04fd430c8 role=server status= errcode=30 "
               "errstr=\"Session connection timeout\" local=127.0.0.1:40000 peer=127.0.0.1:33001 "
               "os=\"Linux 6.1.0-18-amd64 #1 SMP\" ver=1.0.0.434 "
               "peeros=\"evil\\\"os\\x0A\\x1B[31m\\\\\" peerver=2\\x0D\\x0AX proto_sess=200bf "
               "proto_udp=40000 proto_bwmeas=0 proto_data=40000");

  char small[8];
  // Eight bytes leave room for seven characters and the terminator: "a", the four characters of
  // the escaped newline, then "bc". The rest is dropped.
  quib_escape_text("a\nbcdef", small, sizeof small);
  EXPECT_STREQ(small, "a\\x0Abc");  // never half an escape
  // With a size of 4 only three characters fit, one less than the escape needs, so nothing is
  // written but the terminator.
  quib_escape_text("\n", small, 4);
  EXPECT_STREQ(small, "");
}

TEST(SessionLog, StatisticsLines) {
  quib_tx_stats_view t{};
  t.blk_tot = 1000;
  t.blk_orig = 950;
  t.blk_rex = 40;
  t.blk_dup = 10;
  t.ctl_stale = 3;
  t.req_entries = 45;
  t.rex_rqs = 12;
  t.tree_count = 2;
  t.ott_q = 5;
  t.ott_s = 13;
  t.ott_n = 800;
  t.target = 1000000000;
  t.current = 250000000;
  t.peer_xfer_bytes = 1300000;
  t.peer_file_bytes = 1200000;
  t.start_tick = 1000;
  t.now = 2500;
  t.peer_low = 900;
  t.peer_high = 950;
  // The all-ones value means that the end is not known yet, and prints as "-".
  t.peer_end = ~0ULL;
  char buf[QUIB_STATS_LINE_SIZE];
  quib_fmt_tx_stats(buf, sizeof buf, &t);
  // The elapsed time e is 1500, which is now 2500 less start 1000, because done_tick is still 0.
  EXPECT_STREQ(buf,
               "Sender bl t/o/r/dl=1000/950/40/10 ctl bs=3 rex b/r/n=45/12/2 r_ott q/s/n=5/13/800 "
               "rate t/m/c=1.00gbps/0.00bps/250.00mbps "
               "prog t/f/e/lo/hi/e=1300000/1200000/1500/900/950/-");
  t.peer_end = 951;
  // Once a done tick is set it replaces now, so the time becomes 1800 - 1000 = 800 and no longer
  // grows.
  t.done_tick = 1800;
  quib_fmt_tx_stats(buf, sizeof buf, &t);
  EXPECT_NE(std::string(buf).find("prog t/f/e/lo/hi/e=1300000/1200000/800/900/950/951"), std::string::npos);

  // Nearly every counter gets a number of its own, so that two fields printed in each other's
  // place can't go unnoticed.
  quib_rx_stats_view r{};
  r.blk_tot = 11;
  r.bl_orig = 12;
  r.blk_rex = 13;
  r.blk_drp = 14;
  r.ts = 15;
  r.rex_l = 21, r.rex_h = 22, r.rex_s = 23, r.rex_o = 24;
  r.ooo_l = 31, r.ooo_h = 32, r.ooo_s = 33, r.ooo_o = 34;
  r.rtt_b = 41, r.rtt_l = 42, r.rtt_h = 43, r.rtt_s = 44, r.rtt_r = 45, r.rtt_f = -1;
  r.ctl_stale = 50;
  r.rex_n = 61, r.rex_s_cnt = 62, r.rex_q = 63, r.rex_v = 64, r.rex_a = 65, r.rex_r = 66;
  r.bl_l = 71, r.bl_d = 72, r.bl_o = 73, r.bl_r = 74, r.bl_dl = 75, r.bl_df = 76;
  r.target = 100000000, r.min = 1000000, r.current = 50000000, r.net = 75000000;
  r.vl = 100000000, r.vr = 100000000;
  r.xfer_bytes = 81, r.file_bytes = 82;
  r.start_tick = 10, r.done_tick = 20, r.now = 30;
  r.low = 91, r.high = 92;
  quib_fmt_rx_stats(buf, sizeof buf, &r);
  EXPECT_STREQ(buf,
               "Receiver bl t/o/r/d/ts=11/12/13/14/15 rex_rtt l/h/s/o=21/22/23/24 "
               "ooo_rtt l/h/s/o=31/32/33/34 rate_rtt b/l/h/s/r/f=41/42/43/44/45/-1 ctl bs=50 "
               "rex n/s/q/v/a/r=61/62/63/64/65/66 bl l/d/o/r/a/dl/df=71/72/73/74/0/75/76 "
               "rate t/m/c/n/vl/vr/r=100.00mbps/1.00mbps/50.00mbps/75.00mbps/100.00mbps/100.00mbps "
               "prog t/f/e/lo/hi=81/82/10/91/92");

  // The text is cut to the 15 characters that fit before the terminator, without writing past the
  // buffer.
  char tiny[16];
  quib_fmt_rx_stats(tiny, sizeof tiny, &r);
  EXPECT_STREQ(tiny, "Receiver bl t/o");

  struct Time {
    uint64_t start, done, now, e;
  };
  // In order: a start of 0 gives 0 whatever the rest; a done tick after the start gives 40 - 10 =
  // 30; a done tick before the start is passed over for now, 90 - 10 = 80; and a now before the
  // start gives 0 instead of wrapping round.
  for (Time c : {Time{0, 50, 90, 0}, Time{10, 40, 90, 30}, Time{10, 5, 90, 80}, Time{10, 0, 5, 0}})
    EXPECT_EQ(quib_xfer_time(c.start, c.done, c.now), c.e);
}

// The transfer lasts 3000 - 1000 = 2000 ms; now is later on purpose, to show that the done tick
// wins. Each loss group pairs a count from one end with the matching count from the other, so both
// peer and local are filled.
quib_tx_summary_view tx_summary() {
  quib_tx_summary_view v{};
  v.prefix = "7:";
  v.uuid = kUuid;
  v.blk_tot = 1000;
  v.blk_orig = 950;
  v.blk_rex = 40;
  v.blk_dup = 10;
  v.byt_tot = 1456000;
  v.byt_org = 1400000;
  v.start_tick = 1000;
  v.done_tick = 3000;
  v.now = 5000;
  v.peer_file_bytes = 1399000;
  v.peer_xfer_time = 1990;
  v.peer.rtt = 52;
  v.peer.rex_rtt = 60;
  v.peer.ctl_sent = 100;
  v.local.ctl_rcvd = 98;
  v.local.ctl_sent = 120;
  v.peer.ctl_rcvd = 120;
  v.local.rx_rex_rqs = 5;
  v.peer.tx_rex_rqs = 4;
  v.peer.rx_rex_rqs = 30;
  v.local.tx_rex_rqs = 33;
  v.local.tx_blk_tot = 1000;
  v.peer.rx_byt_use = 1400000;
  return v;
}

TEST(SessionLog, SenderSummary) {
  sdktest::LogCapture logs;
  quib_tx_summary_view v = tx_summary();
  quib_log_tx_summary(&v);
  EXPECT_EQ(logs.count("7:tx data_xfer_dur 2000", 4), 1);
  // Over 2 s, 1456000 bytes make 5.82 Mbps and 1400000 make 5.60. Of 1000 blocks, 40 solicited
  // repeats are 4%, 10 unsolicited 1% and 950 originals 95%. A loss is sent less received, as a
  // share of sent, and is signed: 30 sent and 33 received give -3 and -10%.
  EXPECT_EQ(
      logs.count("7:QUIB Session Statistics [Sender] id=6ba7b810-9dad-41d1-80b4-00c04fd430c8 delay=52ms "
                 "rex_delay=60ms solicited_rex=4.00% unsolicited_rex=1.00% ave_xmit_rate 5.82Mbps "
                 "effective=95.00% effective_rate=5.60Mbps (detail: bl_total 1000 bl_orig 950 bl_rex 40 "
                 "dup_last_blks 10) (peer ctl: sent 100 rcvd 98 lost 2 lost 2.00%) (local ctl: sent 120 "
                 "rcvd 120 lost 0 lost 0.00%) (peer rex: sent 5 rcvd 4 lost 1 lost 20.00%) (local rex: "
                 "rex: sent 30 rcvd 33 lost -3 lost -10.00%) (progress: tx_bytes 1400000 file_bytes "
                 "1399000 tx_time 1990)",
                 3),
      1);
}

TEST(SessionLog, ReceiverSummary) {
  sdktest::LogCapture logs;
  quib_rx_summary_view v{};
  v.prefix = "7:";
  v.uuid = kUuid;
  v.delay = 55;
  v.rex_delay = 70;
  v.ooo_delay = 90;
  v.blk_tot = 1100;
  v.bl_orig = 1000;
  v.blk_rex = 50;
  v.blk_drp = 20;
  v.dup_blks = 30;
  v.dup_last_blks = 5;
  v.byt_tot = 1600000;
  v.byt_use = 1500000;
  v.delivered = 1500000;
  v.start_tick = 100;
  // With done_tick left at 0 the transfer counts as still running, so its time is 4100 - 100 =
  // 4000 ms.
  v.now = 4100;
  v.peer.tx_byt_tot = 2000000;
  v.peer.tx_blk_rex = 60;
  v.peer.tx_blk_tot = 1200;
  v.peer.tx_byt_org = 1500000;
  v.peer.tx_rex_rqs = 7;
  v.peer.ctl_sent = 10;
  v.peer.ctl_rcvd = 12;
  v.local.rx_rex_rqs = 8;
  v.local.ctl_sent = 12;
  v.local.ctl_rcvd = 9;
  quib_log_rx_summary(&v);
  EXPECT_EQ(logs.count("7:rx data_xfer_dur 4000", 4), 1);
  // The average rate rests on the peer's count of bytes sent, not on byt_tot: 2000000 bytes in 4 s
  // are 4.00 Mbps, and 1500000 of them make 75% and 3.00 Mbps. Shares of received blocks use 1100:
  // 50 repeats are 4.55%, 30 duplicates 2.73%. The last loss group has nothing sent and must print
  // 0.00%, not divide by zero.
  EXPECT_EQ(logs.count("7:QUIB Session Statistics [Receiver] id=6ba7b810-9dad-41d1-80b4-00c04fd430c8 "
                       "delay=55ms rex_delay=70ms ooo_delay=90ms solicited_rex=5.00% rcvd_rex=4.55% "
                       "rcvd_dups=2.73% ave_xmit_rate=4.00Mbps effective=75.00% effective_rate=3.00Mbps "
                       "(detail: good_blks 1055 bl_total 1100 bl_orig 1000 bl_rex 50 dup_blks 30 "
                       "dup_last_blks 5) (peer ctl: sent 10 rcvd 9 lost 1 lost 10.00%) (local ctl: sent 12 "
                       "rcvd 12 lost 0 lost 0.00%) (peer rex: sent 8 rcvd 7 lost 1 lost 12.50%) (local rex: "
                       "sent 0 rcvd 0 lost 0 lost 0.00%) (progress: tx_bytes 1500000 file_bytes 1500000 "
                       "tx_time 4000) rex_xmit_blks 60 xmit_total 1200 rex_xmit_pct 5.00%",
                       3),
            1);
}

TEST(SessionLog, SummaryRateEdges) {
  sdktest::LogCapture logs;
  quib_tx_summary_view v = tx_summary();
  // 100 bytes in 500 ms: no case of the rate computation applies.
  v.blk_tot = 2;
  v.blk_orig = 2;
  v.byt_org = v.byt_tot = 100;
  v.start_tick = 1;
  v.done_tick = 501;
  quib_log_tx_summary(&v);
  // The units are whole numbers, so 800 bits are 0 kilobits and 500 ms are 0 seconds. The rates
  // then print as 0.00Kbps, and this line records the inputs.
  EXPECT_EQ(
      logs.count("7:Error: tx eff_rate 0 good_blks 2 bits 800 kbits 0 usecs 500000 msecs 500 secs 0", 4), 1);
  EXPECT_EQ(logs.count("ave_xmit_rate 0.00Kbps effective=", 3), 1);
  EXPECT_EQ(logs.count("effective_rate=0.00Kbps (detail", 3), 1);

  // 1,500,000 kilobits per second.
  logs.clear();
  v = tx_summary();
  v.byt_org = 187500000;
  v.byt_tot = 200000000;
  v.done_tick = v.start_tick + 1000;
  quib_log_tx_summary(&v);
  // In one second 200000000 bytes are 1.60 Gbps and 187500000 are 1.50. The sender's effective
  // share stays at 95% because it counts blocks, 950 of 1000; by bytes it would be 93.75%.
  EXPECT_EQ(logs.count("ave_xmit_rate 1.60Gbps effective=95.00% effective_rate=1.50Gbps", 3), 1);

  // Fewer than two blocks: rates and percentages are 0, loss groups stay.
  logs.clear();
  v = tx_summary();
  v.blk_tot = 1;
  quib_log_tx_summary(&v);
  EXPECT_EQ(logs.count("solicited_rex=0.00% unsolicited_rex=0.00% ave_xmit_rate 0.00Kbps "
                       "effective=0.00% effective_rate=0.00Kbps",
                       3),
            1);
  EXPECT_EQ(logs.count("(peer ctl: sent 100 rcvd 98 lost 2 lost 2.00%)", 3), 1);
  // Too few blocks is an expected case, so it gives zeros without the error line seen in the first
  // case.
  EXPECT_EQ(logs.count("Error:"), 0);
}

// A peer's session UUID is accepted when its first 32 hex digits parse,
// whatever follows them; every line that names the session shows it escaped.
TEST(SessionLog, PeerUuidIsEscaped) {
  const char* odd = "0123456789abcdef0123456789abcdef\n[E]";
  quib_opts o;
  opts_init(&o, nullptr, "7:");
  // The role is set before the proposal because the server is the end that takes one; the client
  // makes it.
  int32_t role = QIO_ROLE_SERVER;
  ASSERT_EQ(opts_set(nullptr, &o, QIO_OPT_ROLE, &role, 4), 0);
  quib_tlv* r = nullptr;
  ASSERT_EQ(quib_tlv_create(&r, nullptr, nullptr, 0), 0);
  quib_tlv_write_str_(r, SESS_UUID, odd);
  const std::vector<uint8_t> bytes = sdktest::encode(r);
  quib_tlv_dispose(&r);
  ASSERT_EQ(opts_set(nullptr, &o, QIO_OPT_PROPOSAL, bytes.data(), static_cast<int32_t>(bytes.size())), 0);
  // The text is kept as it came, newline included, so the escaping has to happen wherever it is
  // printed. Without this check the tests below could pass on a value that was altered on the way
  // in.
  ASSERT_STREQ(opts_uuid_str(&o), odd);

  // The cast matters where char is signed: a byte of 0x80 or above would otherwise be negative and
  // count as a control character.
  auto clean = [](const std::string& line) {
    for (char c : line)
      if (static_cast<unsigned char>(c) < 0x20) return false;
    return true;
  };
  // The closing space shows that the field ends right after the escaped text, with nothing cut off
  // or added.
  const std::string shown = "uuid=0123456789abcdef0123456789abcdef\\x0A[E] ";
  quib_sess_view v = session();
  v.uuid = opts_uuid_str(&o);
  char buf[2048];
  quib_fmt_sess_line(buf, sizeof buf, &v);
  EXPECT_TRUE(clean(buf)) << buf;
  EXPECT_NE(std::string(buf).find(shown), std::string::npos) << buf;
  quib_fmt_dbg_line(buf, sizeof buf, &v);
  EXPECT_TRUE(clean(buf)) << buf;
  EXPECT_NE(std::string(buf).find(shown), std::string::npos) << buf;

  sdktest::LogCapture logs;
  quib_tx_summary_view tx = tx_summary();
  tx.uuid = opts_uuid_str(&o);
  quib_log_tx_summary(&tx);
  quib_rx_summary_view rx{};
  rx.prefix = "7:";
  rx.uuid = opts_uuid_str(&o);
  quib_log_rx_summary(&rx);
  // One match comes from the sender's summary and one from the receiver's, so neither may skip the
  // escaping.
  EXPECT_EQ(logs.count("id=0123456789abcdef0123456789abcdef\\x0A[E] ", 3), 2) << logs.all();
  EXPECT_EQ(logs.count("\n"), 0) << logs.all();
  opts_fini(&o);
}

}  // namespace
