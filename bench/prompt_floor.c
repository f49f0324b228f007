/* SPDX-License-Identifier: MIT */
/* The floor for a short prompt: a minimal C program that does the converter's work with libgsm and
 * nothing else (the plain 44-byte header taken as it is, no messages, no checks beyond the
 * reads), so that the benchmark can tell what the converter's own start and conveniences cost.
 *
 *   prompt_floor IN.wav OUT.gsm */
#include <stdio.h>
#include <string.h>

#include <gsm.h>

static unsigned field(const unsigned char *p, int size) {
  unsigned v = 0;
  for (int i = size - 1; i >= 0; --i)
    v = v << 8 | p[i];
  return v;
}

int main(int argc, char **argv) {
  if (argc != 3)
    return 2;
  FILE *in = fopen(argv[1], "rb");
  FILE *out = fopen(argv[2], "wb");
  unsigned char header[44];
  if (in == NULL || out == NULL || fread(header, 1, sizeof header, in) != sizeof header)
    return 1;
  const unsigned channels = field(header + 22, 2), rate = field(header + 24, 4);
  const unsigned bits = field(header + 34, 2), frame_bytes = channels * bits / 8;
  unsigned long long left = field(header + 40, 4), accumulator = 0;
  gsm encoder = gsm_create();
  gsm_signal block[160];
  int fill = 0;
  static unsigned char buffer[1 << 16];
  size_t got;
  while (left >= frame_bytes && (got = fread(buffer, 1, sizeof buffer, in)) >= frame_bytes) {
    for (const unsigned char *p = buffer; p + frame_bytes <= buffer + got && left >= frame_bytes;
         p += frame_bytes, left -= frame_bytes) {
      accumulator += 8000;
      if (accumulator < rate)
        continue;
      accumulator -= rate;
      int sample = bits == 16 ? (short)(p[0] | p[1] << 8) : (p[0] - 128) * 256;
      if (channels == 2)
        sample = sample / 2 + (bits == 16 ? (short)(p[2] | p[3] << 8) : (p[1] - 128) * 256) / 2;
      block[fill++] = (gsm_signal)sample;
      if (fill == 160) {
        unsigned char record[38] = {0xFE, 0xFE};
        gsm_encode(encoder, block, record + 2);
        record[35] = 0x00, record[36] = record[37] = 0xA5;
        fwrite(record, 1, sizeof record, out);
        fill = 0;
      }
    }
  }
  gsm_destroy(encoder);
  fclose(in);
  return fclose(out) == 0 ? 0 : 1;
}
