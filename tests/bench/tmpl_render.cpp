// Rendering a 2 KB message template with 20 random alternatives, per call.
#include <chrono>
#include <cstdio>
#include <string>

#include "runtime/clock.h"
#include "sending/tmpl.h"

int main() {
  // Twenty paragraphs, each with one choice (some nested) and a variable.
  std::string text;
  const char* parts[] = {
      "{Chào|Xin chào|Kính chào} {name}, ",
      "{hôm nay|ngày {date}} bên mình có ưu đãi mới. ",
      "{Anh chị|Bạn|{Quý khách|Khách hàng}} ghé xem nhé. ",
      "Cập nhật lúc {time} {weekday}. ",
  };
  int alternatives = 0;
  while (alternatives < 20) {
    text += parts[alternatives % 4];
    ++alternatives;
  }
  while (text.size() < 2048) text += "Nội dung chi tiết của chương trình khuyến mãi. ";
  text.resize(2048);
  // Cut on a character boundary so the text stays UTF-8.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();

  runtime::SeededRandom rng(42);
  runtime::RealClock clock;
  const int warm = 2000, runs = 50000;
  size_t sink = 0;
  for (int i = 0; i < warm; ++i) sink += tmpl::render(text, "Nguyễn Thị Lan", rng, clock).size();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) sink += tmpl::render(text, "Nguyễn Thị Lan", rng, clock).size();
  auto t1 = std::chrono::steady_clock::now();
  double us = std::chrono::duration<double, std::micro>(t1 - t0).count() / runs;
  std::printf("tmpl_render: %zu-byte template, %d alternatives: %.2f us per call (%d calls, %zu bytes out)\n",
              text.size(), alternatives, us, runs, sink / static_cast<size_t>(warm + runs));
  return 0;
}
