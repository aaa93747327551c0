/* MD5 block functions working in the caller's buffer, without allocating.
   The 16-byte state holds the chaining words A, B, C, D, little-endian. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The initial chaining words of MD5. */
void kyCsum5Init(void* state);
/* Writes the MD5 pad behind a message of `length` bytes ending at `end`
   (up to 72 bytes) and returns the padded length. */
unsigned int kyCsum5Pad(unsigned char* end, unsigned int length);
/* The compression function over `count` bytes (a multiple of 64). */
void kyCsum5Loop(void* state, const void* data, int count);
/* MD5 of the first `length` bytes in place: pads them, puts the state behind
   the pad and returns the offset just behind the 16-byte digest. The buffer
   needs length + 88 bytes. */
unsigned int kyCsum5Block(char* buffer, unsigned int length);

#ifdef __cplusplus
}
#endif
