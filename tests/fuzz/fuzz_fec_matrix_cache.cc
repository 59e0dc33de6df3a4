// Matrix cache files of any content: the parser accepts only a whole, valid
// file of the asked shape. The first 2 bytes choose k and n (small), the rest
// is the file.
#include <cstdint>
#include <cstdlib>

#include "fec/fec_code.h"
#include "fec/matrix_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norrel;
  if (size < 2) return 0;
  int k = 1 + data[0] % 16;
  int n = k + data[1] % 16;
  FecCode* code = fec_parse_matrix_file(data + 2, size - 2, k, n);
  if (!code) return 0;
  if (size - 2 != 16 + 2 * static_cast<size_t>(k) * n) abort();
  if (code->k != k || code->n != n || code->check != fec_check_word(*code)) abort();
  for (int i = 0; i < k; ++i)
    for (int c = 0; c < k; ++c)
      if (code->matrix[i * k + c] != (i == c ? 1 : 0)) abort();
  fec_free(code);
  return 0;
}
