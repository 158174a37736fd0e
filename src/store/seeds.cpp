/*
 * Gives each Zalo account a starter set of Vietnamese templates and keyword rules.
 * seed_all_accounts walks the accounts and calls the two seeders, which hand a marker name, a
 * count query and an insert callback to seed_once; that decides whether the callback runs at all.
 * What is remembered between starts is in the database, as markers and rows, so the tables must
 * exist before the first call. reply_placeholder ties the rule texts to the seeding, since its
 * result decides whether a rule starts enabled.
 */
#include "store/seeds.h"

#include <array>

#include "base/logging.h"
#include "runtime/clock.h"
#include "store/db.h"
#include "store/kv.h"
#include "store/queries_accounts.h"
#include "store/queries_autoreply.h"
#include "store/queries_internal.h"
#include "store/queries_templates.h"

namespace db {

namespace {

// The texts use the template language: "{a|b}" picks one at random, "{name}",
// "{weekday}" and "{date}" are filled in; the bracketed parts are for the user
// to replace with the shop's own details.
const std::array<TemplateSeed, 10> kTemplateSeeds{{
    {"01 Chào hỏi làm quen",
     "{Chào|Xin chào|Hi} {name}, em là nhân viên tư vấn của shop. Rất vui được kết nối với {anh/chị|mình}. Khi cần hỗ trợ gì {anh/chị|mình} cứ nhắn em nhé!"},
    {"02 Khuyến mãi",
     "{Chào|Hi} {name}! Hôm nay {weekday} ({date}) shop {đang có|vừa mở} chương trình {giảm giá|ưu đãi} đặc biệt, {giảm tới|ưu đãi đến} 30% cho nhiều sản phẩm. {Anh/chị|Mình} ghé xem trước khi hết hàng nhé!"},
    {"03 Hàng mới về",
     "{Chào|Hi} {name}, shop {vừa về|mới nhập} lô hàng mới, mẫu mã {đẹp|xịn} lắm ạ. Em gửi {anh/chị|mình} xem {vài mẫu|một số mẫu} nhé, thích mẫu nào {anh/chị|mình} nhắn em giữ hàng."},
    {"04 Cảm ơn sau mua hàng",
     "Shop {cảm ơn|xin cảm ơn} {name} đã {ủng hộ|mua hàng} ạ. Nếu có bất kỳ vấn đề gì về sản phẩm, {anh/chị|mình} nhắn em ngay để được hỗ trợ. Chúc {anh/chị|mình} {một ngày vui|nhiều niềm vui}!"},
    {"05 Nhắc đơn hàng / thanh toán",
     "{Chào|Hi} {name}, em nhắc nhẹ đơn hàng của {anh/chị|mình} {vẫn đang chờ xác nhận|chưa được thanh toán} ạ. {Anh/chị|Mình} xác nhận giúp em để shop {giao sớm|xử lý sớm} nhé. Cảm ơn {anh/chị|mình}!"},
    {"06 Chăm sóc lại khách cũ",
     "{Chào|Hi} {name}, lâu rồi không thấy {anh/chị|mình} ghé shop. {Dạo này|Thời gian này} shop có nhiều {mẫu mới|ưu đãi mới}, {anh/chị|mình} có nhu cầu gì cứ nhắn em tư vấn nhé!"},
    {"07 Chúc mừng sinh nhật",
     "{Chúc mừng sinh nhật|Happy birthday} {name}! 🎂 Shop chúc {anh/chị|mình} {tuổi mới|một tuổi mới} thật nhiều {sức khoẻ|niềm vui} và thành công. Shop tặng {anh/chị|mình} mã ưu đãi sinh nhật, {anh/chị|mình} ghé dùng nhé!"},
    {"08 Chúc mừng ngày lễ",
     "{Chào|Hi} {name}, nhân dịp {ngày lễ|dịp đặc biệt} này, shop {chúc|kính chúc} {anh/chị|mình} và gia đình {nhiều sức khoẻ|an khang} và {hạnh phúc|thịnh vượng}. Cảm ơn {anh/chị|mình} đã luôn đồng hành cùng shop!"},
    {"09 Mời tham gia sự kiện",
     "{Chào|Hi} {name}, shop trân trọng mời {anh/chị|mình} tham dự {sự kiện|buổi ra mắt} sắp tới của shop. {Anh/chị|Mình} quan tâm thì nhắn em để giữ chỗ nhé, số lượng {có hạn|giới hạn} ạ!"},
    {"10 Thông báo nhóm",
     "{Chào|Xin chào} cả nhà {name} 👋 Hôm nay {weekday} {date}, admin {gửi|cập nhật} thông tin mới tới mọi người: … Ai có thắc mắc {cứ|xin} nhắn trong nhóm nhé. Cảm ơn mọi người!"},
}};

// Entries follow the field order of AutoReplySeed; the three strings before the cooldown would
// still compile if swapped. Two replies, the shop address and the bank account one, contain square
// brackets and are therefore seeded disabled, while the other seven start enabled. Adding or
// removing brackets in a reply changes that.
const std::array<AutoReplySeed, 9> kAutoReplySeeds{{
    {"chào, xin chào, hello, hi, alo", "starts", "friend", 1800,
     "{Chào|Xin chào} {name}! Em là trợ lý của shop, {anh/chị|mình} cần hỗ trợ gì cứ nhắn, em sẽ trả lời {sớm nhất|ngay khi có thể} ạ."},
    {"giá, bao nhiêu tiền, nhiêu tiền, báo giá, bảng giá", "contains", "friend", 1800,
     "Dạ {anh/chị|mình} cho em xin tên sản phẩm hoặc gửi ảnh mẫu, em {báo giá|gửi bảng giá} ngay ạ. Hiện shop đang có ưu đãi cho đơn đầu tiên."},
    {"ship, phí ship, giao hàng, vận chuyển, bao lâu nhận", "contains", "friend", 1800,
     "Dạ shop giao toàn quốc, nội thành nhận trong ngày, tỉnh xa 2–3 ngày. Phí ship {tính theo|theo} khu vực, đơn từ 500k được miễn phí. {Anh/chị|Mình} cho em xin địa chỉ để em báo phí chính xác nhé!"},
    {"địa chỉ, ở đâu, cửa hàng ở, shop ở, chỗ nào", "contains", "friend", 3600,
     "Dạ địa chỉ shop: [điền địa chỉ]. Mở cửa 8h–21h hằng ngày. {Anh/chị|Mình} ghé trực tiếp hoặc đặt online đều được ạ."},
    {"giờ mở cửa, mấy giờ, giờ làm việc, còn mở không", "contains", "friend", 3600,
     "Dạ shop làm việc 8h–21h tất cả các ngày trong tuần. Ngoài giờ {anh/chị|mình} cứ để lại tin nhắn, sáng hôm sau em trả lời ngay ạ."},
    {"chuyển khoản, thanh toán, số tài khoản, stk, ck", "contains", "friend", 3600,
     "Dạ shop nhận {chuyển khoản|CK} hoặc thanh toán khi nhận hàng (COD). Số tài khoản: [điền STK] – [tên ngân hàng]. Nội dung chuyển: tên + số điện thoại ạ."},
    {"đặt hàng, order, chốt đơn, lấy cho mình, mua", "contains", "friend", 1800,
     "Dạ em chốt đơn cho {anh/chị|mình} nhé! {Anh/chị|Mình} gửi giúp em: tên người nhận, số điện thoại, địa chỉ và sản phẩm cần lấy ạ."},
    {"bảo hành, đổi trả, bị lỗi, hỏng, không dùng được", "contains", "friend", 3600,
     "Dạ shop {hỗ trợ|nhận} đổi trả trong 7 ngày và bảo hành theo chính sách từng sản phẩm. {Anh/chị|Mình} gửi em ảnh/video tình trạng sản phẩm để em xử lý ngay ạ."},
    {"cảm ơn, cám ơn, thanks, thank you", "contains", "friend", 3600,
     "Dạ không có gì ạ, {cảm ơn|shop cảm ơn} {name} đã tin tưởng. Có gì cần {anh/chị|mình} cứ nhắn em nhé!"},
}};

// Steps shared by both seedings: the marker, the count of the account's own
// rows, the inserts when there are none, then the marker again.
template <class Insert>
Result<uint64_t> seed_once(SQLite::Database& conn, std::string_view marker_name, const char* count_sql,
                           const std::string& account_id, Insert&& insert) {
  // One key per account and kind of seeding, so templates and rules are settled independently.
  const std::string marker = account_key(marker_name, account_id);
  auto seen = kv_get(conn, marker);
  if (!seen) return err(seen.error());
  // Only the marker's presence counts, not its value. Zero is also the result for an account with
  // rows of its own, so a caller can't tell the two cases apart.
  if (seen->has_value()) return uint64_t{0};
  // Covers an account that has rows but no marker yet: the defaults must not be mixed into them.
  // count_sql takes the account id as ?1.
  auto existing = attempt([&] { return detail::count(conn, count_sql, account_id); });
  if (!existing) return err(existing.error());
  uint64_t inserted = 0;
  if (*existing == 0) {
    // The clock is read once and passed in, so the rows of one seeding derive their times from the
    // same moment.
    auto written = insert(now());
    if (!written) return written;
    inserted = *written;
  }
  // Must stay after the inserts: a marker written first would make a failure among them permanent,
  // as later starts would return at the check above.
  if (auto set = kv_set(conn, marker, "1"); !set) return err(set.error());
  return inserted;
}

}  // namespace

// Goes from each opening bracket to the next bracket or line break and accepts the pair only when
// that stop is a closing bracket. In "a [b [c]" the first try stops at the second "[", so the scan
// moves on and returns "[c]". Blank pairs such as "[ ]" and overlong ones are passed over.
std::optional<std::string> reply_placeholder(std::string_view reply) {
  // Vietnamese letters can take two or three bytes in UTF-8: the inside of "[điền STK]" is 8
  // characters but 11 bytes.
  constexpr size_t kMaxInside = 120;  // bytes; a longer bracketed run is prose
  for (size_t open = reply.find('['); open != std::string_view::npos; open = reply.find('[', open + 1)) {
    size_t close = reply.find_first_of("[]\n", open + 1);
    // Opening brackets are in the searched set too, so finding nothing means there is no later one
    // to try.
    if (close == std::string_view::npos) break;
    if (reply[close] != ']') continue;
    std::string_view inside = reply.substr(open + 1, close - open - 1);
    if (inside.size() > kMaxInside || inside.find_first_not_of(" \t") == std::string_view::npos) continue;
    return std::string(reply.substr(open, close - open + 1));
  }
  return std::nullopt;
}

std::span<const TemplateSeed> default_templates() { return kTemplateSeeds; }
std::span<const AutoReplySeed> default_auto_replies() { return kAutoReplySeeds; }

// All templates of a seeding share one creation time, so that column can't order them; the
// two-digit prefixes do in a sort by name, with "10" after "09". Each row gets a new id, so the
// upsert adds rows instead of replacing some.
Result<uint64_t> seed_templates(SQLite::Database& conn, const std::string& account_id,
                                std::span<const TemplateSeed> seeds) {
  return seed_once(conn, kTemplatesSeeded, "SELECT COUNT(*) FROM templates WHERE account_id = ?1", account_id,
                   [&](int64_t at) -> Result<uint64_t> {
                     for (const auto& s : seeds) {
                       Template t;
                       t.id = runtime::uuid_hex();
                       t.accountId = account_id;
                       t.name = s.name;
                       t.text = s.text;
                       t.createdAt = at;
                       t.updatedAt = at;
                       if (auto r = upsert_template(conn, t); !r) return err(r.error());
                     }
                     // Reached only when every upsert succeeded, so the size is the number
                     // written. An empty span gives zero, and the marker is still set.
                     return static_cast<uint64_t>(seeds.size());
                   });
}

Result<uint64_t> seed_auto_replies(SQLite::Database& conn, const std::string& account_id,
                                   std::span<const AutoReplySeed> seeds) {
  return seed_once(conn, kAutoRepliesSeeded, "SELECT COUNT(*) FROM auto_replies WHERE account_id = ?1", account_id,
                   [&](int64_t at) -> Result<uint64_t> {
                     int64_t index = 0;
                     for (const auto& s : seeds) {
                       AutoReply r;
                       r.id = runtime::uuid_hex();
                       r.accountId = account_id;
                       r.keywords = s.keywords;
                       r.matchMode = s.matchMode;
                       r.scope = s.scope;
                       r.reply = s.reply;
                       r.cooldownSecs = s.cooldownSecs;
                       // Off until the shop's own details replace the placeholder.
                       r.enabled = !reply_placeholder(s.reply);
                       // With a seeding time of 1000 the nine default rules get 1000 to 1008 in
                       // array order, while updatedAt is 1000 for all of them.
                       r.createdAt = at + index++;
                       r.updatedAt = at;
                       if (auto w = upsert_auto_reply(conn, r); !w) return err(w.error());
                     }
                     return static_cast<uint64_t>(seeds.size());
                   });
}

// Once an account has both markers, a call only reads them and inserts nothing for it, which is
// why this can run at every start.
void seed_all_accounts(SQLite::Database& conn) {
  auto accounts = list_accounts(conn);
  if (!accounts) return;
  auto log = logging::get("vireolan_lib");
  // The list is moved into the filter, so accounts must not be read after this.
  for (const Account& a : zalo_accounts(std::move(*accounts))) {
    auto templates = seed_templates(conn, a.id, default_templates());
    if (!templates) {
      log->error("seed templates: {}", templates.error());
    } else if (*templates > 0) {
      log->info("seeded {} default templates for {}", *templates, a.name);
    }
    auto rules = seed_auto_replies(conn, a.id, default_auto_replies());
    if (!rules) {
      log->error("seed auto replies: {}", rules.error());
    } else if (*rules > 0) {
      log->info("seeded {} default auto-reply rules for {}", *rules, a.name);
    }
  }
}

}  // namespace db
