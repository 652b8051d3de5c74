/*
 * Formats and judges what a pass learns from the manifest's signature: the signature's address and
 * failure text, UTC renderings of times, and the signer, age and digest rules that
 * judgeManifestSigner applies in that order, returning the first failure it finds.
 */
#include "updater/updater/signature_rule.h"

#include <cstdio>

#include "platform/escape.h"
#include "platform/url.h"

namespace updater {

namespace {

constexpr std::int64_t kDay = 86400;

// The civil date of a day counted from 1970-01-01 (proleptic Gregorian).
void CivilDate(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  // Years here run from March, so January and February add one to the year; e.g. day 0 gives era
  // 4, yoe 369, month 1, day 1 and year 369 + 1600 + 1 = 1970.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
}

std::string Days(int n) { return n == 1 ? "1 day" : std::to_string(n) + " days"; }

}  // namespace

std::string manifestSignatureUrl(const std::string& manifestUrl) { return manifestUrl + ".p7s"; }

std::string manifestSignatureFailure(const std::string& signatureUrl, const std::string& reason) {
  return "manifest signature " + platform::url::Redacted(signatureUrl) + ": " + reason;
}

std::string utcText(std::int64_t seconds) {
  // Division truncates toward zero, so a negative remainder borrows a day: -1 second gives day -1
  // and 86399 seconds, that is 1969-12-31 23:59:59 UTC.
  std::int64_t days = seconds / kDay, rest = seconds % kDay;
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  std::int64_t year;
  unsigned month, day;
  CivilDate(days, year, month, day);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u %02d:%02d:%02d UTC", static_cast<long long>(year), month, day,
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return text;
}

platform::Error judgeManifestSigner(const std::string& signer, std::optional<std::int64_t> signingTime,
                                    const std::string& ownSigner, std::int64_t now, int maxAgeDays, bool installs,
                                    bool hasSha256) {
  using platform::Error;
  if (signer != ownSigner) {
    return Error::Failed("signed by \"" + platform::EscapeControls(signer) + "\", not by \"" +
                         platform::EscapeControls(ownSigner) + "\" as the running updater");
  }
  // Age is checked only when a limit is set; then a signature without a signing time is refused,
  // since its age cannot be shown.
  if (maxAgeDays > 0) {
    if (!signingTime) {
      return Error::Failed("it carries no signing time, and this updater takes only manifests signed within " +
                           Days(maxAgeDays) + " before its clock");
    }
    const std::string at = "signed at " + utcText(*signingTime) + ", ";
    const std::string clock = " this computer's clock (" + utcText(now) + ")";
    // E.g. with a 30-day limit, a signature 31 days old is refused, while one dated up to a day
    // ahead of the clock passes.
    if (now - *signingTime > maxAgeDays * kDay) {
      return Error::Failed(at + "more than " + Days(maxAgeDays) + " before" + clock);
    }
    if (*signingTime - now > kDay) return Error::Failed(at + "more than 1 day after" + clock);
  }
  // Checked last, so a wrong signer or age is reported before a missing digest; a manifest that
  // installs nothing needs no digest.
  if (installs && !hasSha256) {
    return Error::Failed("the manifest gives no Packages.Win.Sha256, so its signature would not reach the package");
  }
  return Error();
}

}  // namespace updater
