// Texts for showing numbers, sizes, attributes, dates and times in the file
// manager's lists, and the readers of dates and times a user types. Every
// writer takes the size of its output buffer and never writes past it.
#pragma once

#include <cstddef>

#include "filemanager/qfm_fs.hpp"
#include "filemanager/qfm_records.hpp"

// The value in decimal.
char* KYitoa(int value, char* text, size_t size);
// Groups the characters by three from the right with "." (1234567 becomes
// 1.234.567), in place. A text whose result would not fit `size` or 29
// characters stays as it is; false then.
bool KYLongDots(char* text, size_t size);
// The low half of the value as grouped digits and/or as a size text
// ("1.023 bytes", "1KB", "3GB"). Either output may be null.
void KYU64ToBytes(const KYU64& value, char* digits, size_t digitsSize, char* sizeText,
                  size_t sizeSize);
// "rahs" with '-' for each attribute that is not set (read-only 0x01,
// archive 0x20, hidden 0x02, system 0x04).
void Attribute2String(u8 attributes, char text[5]);
// 0 when the date exists and its year lies between `earliest` and 2200.
int KYIsDateCorrect(int day, int month, int year, int earliest);
// Reads "day-month-year" or "year-month-day" into the date part (day,
// month, year) of `date`; 0 read, 1 refused (the date part stays zero).
int KYWaitConvDate(const char* text, FTime* date, u16 earliest);
// Reads "hour:minute:second"; 0 read, 1 refused (the time stays zero).
int KYWaitConvTime(const char* text, ASTime* time);
// "hh:mm:ss", or "mm:ss" below one hour; the characters written.
int KYSecFormat(char* text, size_t size, u32 seconds);
// "dd-mm-yyyy hh:mm"; the characters written.
int KYFormatLocaleTime(char* text, size_t size, const FTime* time);
// Writes '1' into the first byte of `text` (the date order: day first).
int GetLocaleInfoCover(int ignored, char* text, int ignored2);
// Turns the leading "dd-mm-yyyy" of a text into "yyyy-mm-dd" in place; the
// characters after the first ten stay as they are.
void KYDateTimeOrder(char* text);
