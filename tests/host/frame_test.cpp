// Framing: requests read through a reader that may deliver short reads, replies written as
// exactly two writes (length, body).
#include "host/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/texts.h"

namespace lumaret {
namespace {

// Lowest byte first, whatever the byte order of the machine: 19 is 0x13 and gives 13 00 00 00,
// while 100000 is 0x186A0 and gives A0 86 01 00.
std::string header(std::uint32_t n) {
  return {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
          static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
}
std::string frame(std::string_view body) {
  return header(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

/// Input in memory, handed out at most `chunk` bytes per call; counts what was consumed.
struct MemoryInput {
  std::string data;
  // SIZE_MAX sets no limit, so a call gets as much as it asks for while the data lasts.
  std::size_t chunk = SIZE_MAX;
  std::size_t pos = 0;

  // The returned function keeps a pointer to this object, so the MemoryInput must outlive it and
  // stay where it is.
  ReadFn reader() {
    return [this](char* buffer, std::size_t size) -> Result<std::size_t> {
      // The smallest of the three wins: asked for 4 bytes with a chunk of 3, it hands out 3 and
      // then 1. Once pos reaches the end the result is 0, which is how the end of input is
      // signalled.
      const std::size_t n = std::min({size, chunk, data.size() - pos});
      std::copy_n(data.data() + pos, n, buffer);
      pos += n;
      return n;
    };
  }
};

Result<Request> readAll(std::string data, std::size_t chunk = SIZE_MAX) {
  MemoryInput in{std::move(data), chunk};
  return readFrame(in.reader());
}

TEST(ReadFrame, EndOfInputAndLengthLimits) {
  struct Case {
    std::string input;
    std::string_view error;
  };
  // "EOF" means that nothing came where the header or the body should begin, "unexpected EOF" that
  // one of them broke off partway. The body counts as one piece, so an end after exactly 65536
  // bytes is still unexpected. Strings holding zero bytes are given their length, since a plain
  // literal would end at the first zero.
  const Case cases[] = {
      {"", "EOF"},
      {std::string("\x13\x00", 2), "unexpected EOF"},
      {std::string("\x13\x00\x00", 3), "unexpected EOF"},
      {header(19), "EOF"},  // a complete header and no body
      {header(19) + "{\"action\"", "unexpected EOF"},
      // Long bodies are read in two steps (a first part, then the rest): ends around the seam.
      {header(100000) + std::string(65535, ' '), "unexpected EOF"},
      {header(100000) + std::string(65536, ' '), "unexpected EOF"},
      {header(100000) + std::string(99999, ' '), "unexpected EOF"},
      {header(kMaxFrameBytes), "EOF"},
      {header(0), text::kFrameTooLarge},
      {header(kMaxFrameBytes + 1), text::kFrameTooLarge},
      {header(0xffffffffu), text::kFrameTooLarge},
  };
  for (const Case& c : cases) {
    // One byte per call and everything at once must give the same error; how the input is cut up
    // must not show.
    for (std::size_t chunk : {std::size_t{1}, SIZE_MAX}) {
      auto r = readAll(c.input, chunk);
      ASSERT_FALSE(r) << testing::PrintToString(c.input);
      EXPECT_EQ(r.error().message(), c.error) << testing::PrintToString(c.input);
    }
  }
}

TEST(ReadFrame, OversizeLengthIsRefusedWithoutReadingTheBody) {
  MemoryInput in{header(kMaxFrameBytes + 1) + "{\"action\":\"status\"}"};
  auto r = readFrame(in.reader());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), text::kFrameTooLarge);
  // Only the four header bytes are gone, although a body was there to be read.
  EXPECT_EQ(in.pos, 4u);
}

TEST(ReadFrame, LargestBodyIsReadAndDecoded) {
  // {"action":"update","backup":"xxx…"} padded to exactly kMaxFrameBytes.
  const std::string prefix = R"({"action":"update","backup":")";
  // The 2 stands for the closing quote and brace added on the next line, which bring the body to
  // exactly the limit.
  const std::string filler(kMaxFrameBytes - prefix.size() - 2, 'x');
  const std::string body = prefix + filler + "\"}";
  ASSERT_EQ(body.size(), kMaxFrameBytes);
  // The limit is above 100000, as the table of errors shows, so pieces of 65536 bytes force more
  // than one read of the body.
  MemoryInput in{frame(body), 1 << 16};
  auto r = readFrame(in.reader());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->action, "update");
  // backup() gives the JSON text of the value, so a string keeps its quotes.
  EXPECT_EQ(r->backup(), "\"" + filler + "\"");
  EXPECT_EQ(in.pos, in.data.size());
}

TEST(ReadFrame, StatusRequestHasTheDocumentedHeader) {
  const std::string bytes = frame(R"({"action":"status"})");
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x13\x00\x00\x00", 4));
  // Pieces of 3 bytes split even the 4-byte header. The length there is 0x13 because the body has
  // 19 bytes.
  auto r = readAll(bytes, 3);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->action, "status");
  // An absent backup is empty text, while an explicit null would be the text "null".
  EXPECT_EQ(r->backup(), "");
}

TEST(ReadFrame, LenientDecoding) {
  struct Case {
    std::string body;
    std::string action;
    std::string backup;
    // The default lets rows that do not ask for progress leave it out.
    std::string progress = "";
  };
  const Case cases[] = {
      {R"({"action":"update","Progress":"bytes"})", "update", "", "bytes"},
      {R"({"action":"update","progress":1})", "update", "", ""},  // not a string: nothing asked
      {R"({"action":"update","progress":null})", "update", "", ""},
      {R"({"ACTION":"check","extra":1})", "check", ""},
      {"null", "", ""},
      {" \t\r\n{\"action\":\"status\"} \n", "status", ""},
      {R"({"action":null})", "", ""},
      {R"({"Action":"check","action":null})", "check", ""},  // a later null changes nothing
      {R"({"action":"check","aCtIoN":"update"})", "update", ""},
      {R"({"action":"update","backup":null})", "update", "null"},
      {R"({"backup":{"a":1},"BACKUP":[2]})", "", "[2]"},
      {R"({"action":"st\u0061tus","backup":"\u00e9"})", "status", R"("\u00e9")"},
      {R"({"action":"Status"})", "Status", ""},  // refused later, by the handler
  };
  for (const Case& c : cases) {
    auto r = readAll(frame(c.body));
    ASSERT_TRUE(r) << c.body << ": " << r.error().message();
    EXPECT_EQ(r->action, c.action) << c.body;
    EXPECT_EQ(r->backup(), c.backup) << c.body;
    EXPECT_EQ(r->progress, c.progress) << c.body;
  }
}

TEST(ReadFrame, BackupIsCarriedByteForByte) {
  // Parsing and writing this value again would show: 1.50e1 could come back as 15, the escape as a
  // letter, and the spacing would be lost. The spaces around the value in the request are not part
  // of it, so they are absent from the expected text.
  const std::string backup =
      "{ \"words\" : [ {\"w\":\"caf\\u00e9\",  \"n\" : 1.50e1 },\n\t\"<&>\" ],\r\n"
      "  \"nested\": {\"deep\": {\"deeper\": [ [], {} ] } } }";
  auto r = readAll(frame("{ \"action\" : \"update\" , \"backup\" :  " + backup + "  }"), 7);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->action, "update");
  EXPECT_EQ(r->backup(), backup);
}

TEST(ReadFrame, DecodingErrors) {
  // The request's own rules give whole messages; the JSON reader's are pinned up to the place
  // that it names, the rest of its wording being its own.
  constexpr char kNotObject[] = "request: the body is not a JSON object";
  constexpr char kNotString[] = "request: the member \"action\" is not a string";
  // Columns count from 1. {"action":"status"} fills columns 1 to 19, so a second value after one
  // space starts at 21 and a stray x right behind the object is at 20. Input that ends too early
  // is reported one past its last character: three spaces give column 4.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"action":"status"} {})", "parse error at line 1, column 21: "},  // a second value
      {R"({"action":"status"}x)", "parse error at line 1, column 20: "},
      {R"({"action":)", "parse error at line 1, column 11: "},
      {R"([{"action":"status"}])", kNotObject},
      {R"("status")", kNotObject},
      {"1", kNotObject},
      {"true", kNotObject},
      {R"({"action":1})", kNotString},
      {R"({"action":true})", kNotString},
      {R"({"action":{"x":"status"}})", kNotString},
      {R"({"action":["status"]})", kNotString},
      {"   ", "parse error at line 1, column 4: "},
      {"{\"action\":\"st\x01\"}", "parse error at line 1, column 14: "},  // control character
  };
  for (const auto& [body, message] : cases) {
    auto r = readAll(frame(body));
    ASSERT_FALSE(r) << body;
    const std::string_view expected(message);
    // A message ending in ": " is compared as a beginning only; the others must match in full.
    if (expected.ends_with(": ")) {
      EXPECT_TRUE(r.error().message().starts_with(expected)) << body << ": " << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), expected) << body;
    }
  }
}

TEST(ReadFrame, ReaderFailureIsReturned) {
  int calls = 0;
  auto r = readFrame([&calls](char*, std::size_t) -> Result<std::size_t> {
    ++calls;
    return fail("read stdin: broken");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read stdin: broken");
  // A failed read is final: a second call would mean that the reader was tried again.
  EXPECT_EQ(calls, 1);
}

// Every call of the writer becomes one element, so the number of writes and the border between
// them can be checked. The bytes are copied because the view need not outlive the call.
std::vector<std::string> sentWrites(const Response& response) {
  std::vector<std::string> writes;
  sendTo([&writes](std::string_view bytes) { writes.emplace_back(bytes); }, response);
  return writes;
}

TEST(SendTo, LengthThenBodyInTwoWrites) {
  Response checking;
  checking.state = "checking";
  const auto writes = sentWrites(checking);
  ASSERT_EQ(writes.size(), 2u);
  // {"state":"checking"} has 20 bytes, which is 0x14.
  EXPECT_EQ(writes[0], std::string("\x14\x00\x00\x00", 4));
  EXPECT_EQ(writes[1], R"({"state":"checking"})");
}

TEST(SendTo, OmissionsAndEscapes) {
  struct Case {
    Response response;
    std::string body;
  };
  Response ready;
  ready.state = "ready";
  ready.root = R"(C:\Users\张\Lumaret)";
  // A revision of 0 is left out of the reply, whereas the -3 further down is written: zero is what
  // drops it, not the sign.
  ready.revision = 0;
  Response error;
  error.state = "error";
  error.error = "a <b> & c";
  Response current;
  current.state = "current";
  current.revision = -3;
  const Case cases[] = {
      {ready, R"({"state":"ready","root":"C:\\Users\\张\\Lumaret"})"},
      {error, R"({"state":"error","error":"a \u003cb\u003e \u0026 c"})"},
      {current, R"({"state":"current","revision":-3})"},
  };
  for (const Case& c : cases) {
    const auto writes = sentWrites(c.response);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1], c.body);
    // The length counts bytes after escaping, not characters: each < adds six bytes and the
    // Chinese letter three.
    EXPECT_EQ(writes[0], header(static_cast<std::uint32_t>(c.body.size())));
  }
}

TEST(SendTo, ReleaseIsWrittenWholeInOrder) {
  Response done;
  done.state = "restart-required";
  Release release;
  release.schema = 1;
  release.channel = "offline";
  release.version = "2.4.0";
  release.revision = 7;
  release.url = "https://h/extensions/p.zip";
  release.sha256 = std::string(64, 'a');
  release.size = 10;
  // A list holding one empty string must come out as [""] and not vanish as if it were empty.
  release.notes = std::vector<std::string>{""};
  done.release = release;
  done.backupPath = "/x/.lm-updater/backup-1";
  // The revision appears twice, inside the release and on the reply itself, where it comes last.
  // The comparison is of text, so it fixes the order of the members too.
  done.revision = 7;
  const auto writes = sentWrites(done);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(
      writes[1],
      R"({"state":"restart-required","release":{"schema":1,"channel":"offline",)"
      R"("version":"2.4.0","revision":7,"url":"https://h/extensions/p.zip","sha256":")" +
          std::string(64, 'a') +
          R"(","size":10,"notes":[""]},"backupPath":"/x/.lm-updater/backup-1","revision":7})");
}

}  // namespace
}  // namespace lumaret
