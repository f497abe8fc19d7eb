/* The native floor for bench/crypto.mjs: the same work as the page's crypto, in C with OpenSSL.
 * Prints medians of 3 in milliseconds as JSON: PBKDF2-SHA256 600,000 rounds, and opening 5,000
 * AES-256-GCM sealed items (a 12-byte nonce, a 16-byte tag, additional data per item) of the
 * bench's item size. Decryption only: C has no JSON parser to match JSON.parse.
 *   cc -O2 -o crypto-native bench/crypto-native.c -lcrypto */
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { ITEMS = 5000, RUNS = 3, NONCE = 12, TAG = 16 };

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* xs) {
  qsort(xs, RUNS, sizeof *xs, cmp);
  return xs[RUNS / 2];
}

struct sealed {
  unsigned char nonce[NONCE], tag[TAG];
  char aad[32];
  unsigned char* ct;
  int len;
};

static int gcm(int enc, const unsigned char* key, struct sealed* s, const unsigned char* in, int len, unsigned char* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), NULL, key, s->nonce, enc) &&
                  EVP_CipherUpdate(ctx, NULL, &n, (const unsigned char*)s->aad, (int)strlen(s->aad)) &&
                  EVP_CipherUpdate(ctx, out, &n, in, len);
  if (ok && !enc) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TAG, s->tag);
  int m = 0;
  ok = ok && EVP_CipherFinal_ex(ctx, out + n, &m);
  if (ok && enc) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TAG, s->tag);
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

int main(void) {
  double xs[RUNS];
  unsigned char derived[32];
  const char* password = "correct horse battery staple";
  const char* salt = "someone@example.com";
  for (int r = 0; r < RUNS; r++) {
    double t = now_ms();
    if (!PKCS5_PBKDF2_HMAC(password, (int)strlen(password), (const unsigned char*)salt, (int)strlen(salt), 600000,
                           EVP_sha256(), sizeof derived, derived))
      return 1;
    xs[r] = now_ms() - t;
  }
  double pbkdf2 = median(xs);

  /* The bench's item: a login with a 420-character note, as JSON. */
  char item[600];
  int len = snprintf(item, sizeof item,
                     "{\"v\":1,\"type\":\"login\",\"title\":\"Example\",\"login\":{\"username\":\"someone\",\"password\":\"%s\"},"
                     "\"notes\":\"%0420d\"}",
                     "xxxxxxxxxxxxxxxxxxxx", 0);
  unsigned char key[32];
  RAND_bytes(key, sizeof key);
  static struct sealed items[ITEMS];
  for (int i = 0; i < ITEMS; i++) {
    RAND_bytes(items[i].nonce, NONCE);
    snprintf(items[i].aad, sizeof items[i].aad, "item|v|1|%d", i);
    items[i].ct = malloc(len);
    items[i].len = len;
    if (!gcm(1, key, &items[i], (const unsigned char*)item, len, items[i].ct)) return 1;
  }
  unsigned char* plain = malloc(len + 16);
  for (int r = 0; r < RUNS; r++) {
    double t = now_ms();
    for (int i = 0; i < ITEMS; i++)
      if (!gcm(0, key, &items[i], items[i].ct, items[i].len, plain)) return 1;
    xs[r] = now_ms() - t;
  }
  printf("{\"passwordKeys\":%.3f,\"open5000\":%.3f}\n", pbkdf2, median(xs));
  return 0;
}
