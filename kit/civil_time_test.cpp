/*
 * Checks the calendar arithmetic and the ISO-8601 field reader against tables of fixed answers.
 * Day counts are compared with known values and then converted both ways over a long run of days.
 * Reader results are flattened into one string per row, so a single comparison covers the fields,
 * the zone and the place where reading stopped. The last test takes the derived values (epoch
 * seconds, offset, scaled fraction) from texts the reader has parsed.
 */
#include "kit/civil_time.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace civil_time_test {
namespace {

TEST(CivilTime, DayCountAndMonthLengths) {
  struct Case {
    std::int64_t year;
    unsigned month, day;
    std::int64_t days;
  };
  // The rows sit where a count can slip: either side of the epoch, around a leap day in a century
  // year, and at years 0 and 9999. In the last row day 0 is one before March 1 (19'783), which
  // gives 19'782, the same as February 29.
  const Case cases[] = {
      {1970, 1, 1, 0},       {1969, 12, 31, -1},       {2000, 2, 29, 11'016}, {2000, 3, 1, 11'017},
      {2024, 2, 29, 19'782}, {1600, 1, 1, -135'140},   {0, 1, 1, -719'528},   {9999, 12, 31, 2'932'896},
      {2024, 3, 0, 19'782},  // a day out of range counts on from its month
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kit::days_from_civil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
  }
  EXPECT_EQ(kit::civil_from_days(19'782), (kit::CivilDate{2024, 2, 29}));
  EXPECT_EQ(kit::civil_from_days(-1), (kit::CivilDate{1969, 12, 31}));
  EXPECT_EQ(kit::civil_from_days(-719'528), (kit::CivilDate{0, 1, 1}));
  // Both ways agree on every day of four centuries either side of the epoch.
  for (std::int64_t d = -146'097 * 2; d <= 146'097 * 2; ++d) {
    const kit::CivilDate date = kit::civil_from_days(d);
    // ASSERT ends the test at the first day that disagrees; EXPECT could report a failure for each
    // of the loop's 584'389 days.
    ASSERT_EQ(kit::days_from_civil(date.year, date.month, date.day), d);
    ASSERT_GE(date.day, 1u);
    ASSERT_LE(date.day, kit::days_in_month(date.year, date.month));
  }
  EXPECT_EQ(kit::days_in_month(2024, 2), 29u);
  EXPECT_EQ(kit::days_in_month(2023, 2), 28u);
  // 1900 divides by 100 but not by 400, so it has no leap day; 2000 divides by 400 and has one.
  EXPECT_EQ(kit::days_in_month(1900, 2), 28u);
  EXPECT_EQ(kit::days_in_month(2000, 2), 29u);
  EXPECT_EQ(kit::days_in_month(2023, 4), 30u);
  // A month past 12 has length 0, so a check of the form `day <= days_in_month(...)` turns down
  // day 1 and up without a separate month test.
  EXPECT_EQ(kit::days_in_month(2023, 13), 0u);
}

// Each row: the text, the widths, and what was read written back as
// "Y-M-D sep H:M:S .fraction zone end", or "-" when nothing was read.
std::string shown(std::string_view text, kit::IsoWidths widths) {
  const auto f = kit::read_iso_fields(text, "Tt ", widths);
  if (!f) return "-";
  std::string out = std::to_string(f->year) + "-" + std::to_string(f->month) + "-" + std::to_string(f->day) + " " +
                    f->separator + " " + std::to_string(f->hour) + ":" + std::to_string(f->minute) + ":" +
                    std::to_string(f->second);
  // The point is shown even when no digit follows it, which keeps "30." apart from "30" in the
  // wanted strings.
  if (f->point) out += " ." + std::string(f->fraction);
  if (f->zone == kit::IsoZone::utc) out += std::string(" ") + f->zone_mark;
  if (f->zone == kit::IsoZone::offset) {
    out += std::string(" ") + f->zone_mark + std::to_string(f->offset_hours) + f->offset_colon +
           std::to_string(f->offset_minutes);
  }
  return out + " @" + std::to_string(f->end);
}

TEST(CivilTime, ReadsTheFieldsAndStopsWhereTheyEnd) {
  using W = kit::IsoWidths;
  struct Case {
    std::string_view text;
    W widths;
    std::string want;
  };
  // The number after "@" can be added up by hand: date and time take 19 bytes, "Z" one more, an
  // offset six. A point without digits and "-01:00" give 19 + 1 + 6 = 26. A zone that does not
  // read as one leaves the end at 19.
  const Case cases[] = {
      {"2024-05-01T10:20:30Z", W::fixed, "2024-5-1 T 10:20:30 Z @20"},
      {"2024-05-01t10:20:30z", W::fixed, "2024-5-1 t 10:20:30 z @20"},
      {"2024-05-01 10:20:30", W::fixed, "2024-5-1   10:20:30 @19"},
      {"2024-05-01T10:20:30.123456789+02:30", W::fixed, "2024-5-1 T 10:20:30 .123456789 +2:30 @35"},
      {"2024-05-01T10:20:30.-01:00", W::fixed, "2024-5-1 T 10:20:30 . -1:0 @26"},
      {"2024-05-01T10:20:30+01x00tail", W::fixed, "2024-5-1 T 10:20:30 +1x0 @25"},
      {"2024-05-01T10:20:30+0100", W::fixed, "2024-5-1 T 10:20:30 @19"},  // no room for an offset
      {"2024-05-01T10:20:30+0a:00", W::fixed, "2024-5-1 T 10:20:30 @19"},
      {"2024-05-01T10:20:30Q", W::fixed, "2024-5-1 T 10:20:30 @19"},
      {"2024-13-99T99:99:99Z", W::fixed, "2024-13-99 T 99:99:99 Z @20"},  // ranges are the caller's
      {"2024-05-01X10:20:30Z", W::fixed, "-"},
      {"2024-05-01T10:20Z", W::fixed, "-"},
      {"2024-5-01T10:20:30Z", W::fixed, "-"},
      {"+024-05-01T10:20:30Z", W::fixed, "-"},
      {"", W::fixed, "-"},
      {"2025-1-2T3:4:5Z", W::loose, "2025-1-2 T 3:4:5 Z @15"},
      {"000002025-01-02T03:04:05Z", W::loose, "2025-1-2 T 3:4:5 Z @25"},
      {"0000002025-01-02T03:04:05Z", W::loose, "-"},  // ten digits
      {"2025--02T03:04:05Z", W::loose, "-"},
      {"2025-01-02T03:04:05:06Z", W::loose, "2025-1-2 T 3:4:5 @19"},
      // A number that ends inside a character is no number.
      {"2024-05-01T10:20:30\x80Z", W::fixed, "-"},
      {"2025-1-2T3:4:5\x80Z", W::loose, "-"},
      {"2024-05-01T10:20:30+01:00\x80", W::fixed, "2024-5-1 T 10:20:30 @19"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(c.text, c.widths), c.want) << c.text;
  EXPECT_EQ(shown("2024-05-01T10:20:30Z", W::fixed), shown("2024-05-01T10:20:30Z", W::loose));
  EXPECT_FALSE(kit::read_iso_fields("2024-05-01 10:20:30Z", "T")) << "only the separators asked for";
}

TEST(CivilTime, SecondsOffsetsAndFractions) {
  // `value()` throws when the reader returns none, so a refused text fails the test. `fraction` is
  // a view into the text; the callers pass literals, which outlive the returned fields.
  const auto at = [](std::string_view text) { return kit::read_iso_fields(text, "T").value(); };
  EXPECT_EQ(at("1970-01-01T00:00:00Z").epoch_seconds(), 0);
  EXPECT_EQ(at("1969-12-31T23:59:59Z").epoch_seconds(), -1);
  EXPECT_EQ(at("2024-05-01T12:30:45Z").epoch_seconds(), 1'714'566'645);
  // The offset is subtracted to reach UTC: 14:30:45 less 2:00 and 11:00:45 plus 1:30 are both
  // 12:30:45.
  EXPECT_EQ(at("2024-05-01T14:30:45+02:00").epoch_seconds(), 1'714'566'645);
  EXPECT_EQ(at("2024-05-01T11:00:45-01:30").epoch_seconds(), 1'714'566'645);
  EXPECT_EQ(at("2024-05-01T11:00:45-01:30").offset_seconds(), -5'400);
  EXPECT_EQ(at("2024-05-01T12:30:45Z").offset_seconds(), 0);
  const kit::IsoFields f = at("2024-05-01T12:30:45.05Z");
  // The leading zero counts: "05" is padded to "050" for 50 milliseconds and to "050000" for
  // 50'000 microseconds.
  EXPECT_EQ(f.fraction_in(3), 50u);
  EXPECT_EQ(f.fraction_in(6), 50'000u);
  // Digits past the asked places are cut, not rounded: "1234567" gives 123'456, where rounding
  // would give 123'457.
  EXPECT_EQ(at("2024-05-01T12:30:45.1234567Z").fraction_in(6), 123'456u);
  EXPECT_EQ(at("2024-05-01T12:30:45Z").fraction_in(3), 0u);
}

}  // namespace
}  // namespace civil_time_test
