// The API's reading of request bodies: the any-value reader (beside the reading of the
// agent's own files) and the skips of what no record reads, against the scanner's own reading.

#include "server/http/record_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel::server {
namespace {

TEST(RecordReader, NumbersAreJudgedByTheirValueNotTheirExponentsSign) {
  const std::string huge = "1" + std::string(400, '0') + "e-50";          // 1e350
  const std::string tiny = "0." + std::string(330, '0') + "1";             // 1e-331
  const std::string tiny_up = "0." + std::string(330, '0') + "1e+2";       // 1e-329
  const std::string huge_down = "-" + std::string(400, '9') + ".5e-10";    // about -1e390
  for (const std::string& text : {huge, huge_down, "[" + huge + "]"}) {
    SCOPED_TRACE(text.substr(0, 20));
    ASSERT_FALSE(read_json_value(text).has_value());
    EXPECT_EQ(read_json_value(text).error().substr(0, 19), "number out of range");
    ASSERT_FALSE(core::parse_json(text).has_value());
    EXPECT_EQ(core::parse_json(text).error().substr(0, 19), "number out of range");
    EXPECT_FALSE(core::parse_json_unique_keys(text).has_value());
  }
  for (const std::string& text : {tiny, tiny_up, "-" + tiny, std::string("1e-999999999999999999999")}) {
    SCOPED_TRACE(text.substr(0, 20));
    auto api = read_json_value(text);
    ASSERT_TRUE(api.has_value()) << api.error();
    EXPECT_EQ(api->get<double>(), 0.0);
    auto file = core::parse_json_unique_keys(text);
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(file->get<double>(), 0.0);
  }
  EXPECT_EQ(read_json_value("1e999999999999999999999").error(), "number out of range at line 1 column 23");
}

TEST(RecordReader, ASkippedNumberIsRefusedOrPassedAsReadingItIs) {
  // Skips pass most numbers without converting them; where one could be beyond a double or
  // below its smallest, they read it whole.
  const std::string nines(300, '9');
  const std::vector<std::string> numbers = {
      "0", "-0", "7", "-12", "1.5", "-0.25", "01", "-01", "-", "1.", ".5", "1.5.2", "--1", "-a", "1e5", "1E+2",
      "1e-2", "1e", "1e+", "1e400", "-1e400", "1e-400", nines, nines + "9", nines + "9999999999", "0." + nines,
      "0." + nines + "9", "0." + std::string(400, '0') + "1", "1." + std::string(400, '0'), "18446744073709551616"};
  for (const std::string& number : numbers) {
    for (const std::string& text : {number, "[" + number + "]", "{\"a\":" + number + ",\"b\":1}"}) {
      std::string read_error, skip_error, unread_error;
      try {
        RecordReader reader(text);
        (void)reader.parse_value();
      } catch (const core::JsonReader::Failure& failure) {
        read_error = failure.message;
      }
      try {
        RecordReader reader(text);
        reader.skip_value();
      } catch (const core::JsonReader::Failure& failure) {
        skip_error = failure.message;
      }
      try {
        RecordReader reader(text);
        reader.skip_unread_value();
      } catch (const core::JsonReader::Failure& failure) {
        unread_error = failure.message;
      }
      EXPECT_EQ(skip_error, read_error) << text.substr(0, 40);
      EXPECT_EQ(unread_error, read_error) << text.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace ondrel::server
