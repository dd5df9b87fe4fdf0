// The whole plain tanh layer of a WaveNet on planar signals (see PlanarLayerArgs), included by
// kernels_impl.inl inside its anonymous namespace. Written for the target's own vector width
// (`vec`: 8 lanes with AVX, 4 on the SSE2/NEON baseline), so that a tile's sums stay in the
// target's registers: on the baseline an 8-lane value is two registers, and the compiler kept
// the tiles of such values on the stack.
//
// Frames go in tiles of F vectors. For one tile the layer runs in three phases whose data stays
// in L1: the dilated taps and the condition rows, a row group of R rows at a time, into a small
// scratch (z); the tanh of z with the head sum; the layer 1x1 (residual plus bias plus W1 tanh z),
// a row group at a time, into the next layer's history. Each phase is short, so the out-of-order
// core overlaps the divisions and the polynomial of the tanh with the products on either side,
// where whole-block passes ran them back to back.
//
// Packed weights (layer_size floats, pack_layer), row group after row group; the group of rows
// [r0, r0 + R) starts at r0 * S floats, S = 2 + cond_rows + taps * channels + channels, and holds
//     bias[R], then per condition row c: M(r0 + r, c) [R], then per input channel k and tap t
//     (tap 0 the oldest): Wt(r0 + r, k) [R], then the 1x1 bias [R] and per input channel k:
//     W1(r0 + r, k) [R]   (zeros without a layer 1x1).

#if defined(__AVX__)
typedef float vec __attribute__((vector_size(32)));
constexpr int kW = 8;
inline vec splatv(float x) { return vec{x, x, x, x, x, x, x, x}; }
#else
typedef float vec __attribute__((vector_size(16)));
constexpr int kW = 4;
inline vec splatv(float x) { return vec{x, x, x, x}; }
#endif
inline vec loadv(const float* p) {
  vec v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void storev(float* p, vec v) { std::memcpy(p, &v, sizeof v); }
// Keeps a loaded input in a register (see in_register).
inline void keep(vec& v) {
#if defined(__SSE2__) || defined(__AVX__)
  asm("" : "+x"(v));
#elif defined(__ARM_NEON)
  asm("" : "+w"(v));
#else
  (void)v;
#endif
}

// The same tanh as tanh8, at the target's width.
inline vec tanhv(vec x) { return nam::vmath::tanh(x); }

// Tiles: with FMA (AVX2) 4 rows by 3 vectors, 12 independent sums to cover the multiply-add
// latency, the 3 inputs of a step and a broadcast weight in the 16 registers. Without FMA a
// product needs a register of its own before it is added: 4 rows by 2 vectors (8 sums, enough
// for the adder's latency).
#if defined(__AVX__)
constexpr int kLayerVectors = 3;
#else
constexpr int kLayerVectors = 2;
#endif
// Row groups of 4, or of 3 when the rows are a multiple of 3 but not of 4; a last group of the
// rows left.
// With AVX a layer of up to kWholeRows channels is one group (see layer_whole).
#if defined(__AVX__)
constexpr int kWholeRows = 6;
#else
constexpr int kWholeRows = 0;
#endif
inline int layer_group_rows(int rows, int r0) {
  if (rows <= kWholeRows) return rows;
  if (rows % 4 != 0 && rows % 3 == 0) return 3;
  return rows - r0 < 4 ? rows - r0 : 4;
}
constexpr int kLayerMaxChannels = 32;
constexpr int kLayerMaxCondRows = 4;

// Without a broadcast load (SSE2), a weight is stored as a whole vector of copies: a splat from one
// float is a load and a shuffle there, and the shuffles took issue slots of the multipliers and
// adders. With AVX (a broadcast is a load) and elsewhere each weight is one float.
#if defined(__SSE2__) && !defined(__AVX__)
constexpr int kSplat = kW;
#else
constexpr int kSplat = 1;
#endif
// Weight r of a run packed with kSplat copies each, in all lanes.
inline vec weight(const float* w, int r) {
  if constexpr (kSplat > 1) {
    return loadv(w + kSplat * r);
  } else {
    return splatv(w[r]);
  }
}

inline std::ptrdiff_t layer_row_floats(int channels, int taps, int cond_rows) {
  return (2 + cond_rows + static_cast<std::ptrdiff_t>(taps) * channels + channels) * kSplat;
}

std::size_t layer_size(int channels, int taps, int cond_rows) {
  if (channels < 1 || channels > kLayerMaxChannels || taps < 1 || cond_rows < 0 || cond_rows > kLayerMaxCondRows) {
    return 0;
  }
  return static_cast<std::size_t>(channels * layer_row_floats(channels, taps, cond_rows));
}

void pack_layer(const nam::kernels::LayerWeights& w, float* out) {
  const int C = w.channels;
  const std::ptrdiff_t S = layer_row_floats(C, w.taps, w.cond_rows);
  for (int r0 = 0; r0 < C;) {
    const int R = layer_group_rows(C, r0);
    float* o = out + r0 * S;
    const auto put = [&](float v) {
      for (int i = 0; i < kSplat; ++i) *o++ = v;
    };
    for (int r = 0; r < R; ++r) put(w.bias ? w.bias[r0 + r] : 0.0f);
    for (int c = 0; c < w.cond_rows; ++c) {
      for (int r = 0; r < R; ++r) put(w.cond[c * C + r0 + r]);
    }
    for (int k = 0; k < C; ++k) {
      for (int t = 0; t < w.taps; ++t) {
        for (int r = 0; r < R; ++r) put(w.taps_w[(static_cast<std::ptrdiff_t>(t) * C + k) * C + r0 + r]);
      }
    }
    for (int r = 0; r < R; ++r) put(w.b1x1 ? w.b1x1[r0 + r] : 0.0f);
    for (int k = 0; k < C; ++k) {
      for (int r = 0; r < R; ++r) put(w.w1x1 ? w.w1x1[k * C + r0 + r] : 0.0f);
    }
    r0 += R;
  }
}

// The operands of one layer call, copied out of the arguments once (the vector stores go through
// memcpy, which may alias anything, so that a field read in a tile would be read again after
// every store).
struct LayerCall {
  int channels;
  int cond_rows;
  std::ptrdiff_t row_floats;
  std::ptrdiff_t dilation;
  const float* x;
  std::ptrdiff_t ldx;
  const float* cond;
  std::ptrdiff_t ldcond;
  const float* w;
  bool has_1x1;
  float* head;
  std::ptrdiff_t ldhead;
  float* next;
  std::ptrdiff_t ldnext;
};

// z rows [r0, r0 + R) of the tile at frame j0: bias, condition rows and taps. T: the taps when
// fixed (0: `taps`, read in a loop).
template <int R, int F, int T>
NAM_TILE_INLINE void layer_taps(const LayerCall& c, int taps, int r0, int j0, float* z, std::ptrdiff_t ldz) {
  constexpr int RS = R * kSplat;
  const float* w = c.w + r0 * c.row_floats;
  vec acc[R][F];
  NAM_UNROLL for (int r = 0; r < R; ++r) {
    const vec b = weight(w, r);
    NAM_UNROLL for (int f = 0; f < F; ++f) acc[r][f] = b;
  }
  w += RS;
  for (int k = 0; k < c.cond_rows; ++k, w += RS) {
    vec xv[F];
    NAM_UNROLL for (int f = 0; f < F; ++f) xv[f] = loadv(c.cond + k * c.ldcond + j0 + kW * f);
    NAM_UNROLL for (int r = 0; r < R; ++r) {
      const vec wv = weight(w, r);
      NAM_UNROLL for (int f = 0; f < F; ++f) acc[r][f] += wv * xv[f];
    }
  }
  const int t_count = T > 0 ? T : taps;
  const std::ptrdiff_t d = c.dilation;
  const float* x = c.x + j0 - (t_count - 1) * d;
  const auto step = [&](const float* xt, const float* wt) {
    vec xv[F];
    NAM_UNROLL for (int f = 0; f < F; ++f) {
      xv[f] = loadv(xt + kW * f);
      keep(xv[f]);
    }
    NAM_UNROLL for (int r = 0; r < R; ++r) {
      const vec wv = weight(wt, r);
      NAM_UNROLL for (int f = 0; f < F; ++f) acc[r][f] += wv * xv[f];
    }
  };
  for (int k = 0; k < c.channels; ++k, x += c.ldx) {
    if constexpr (T > 0) {
      NAM_UNROLL for (int t = 0; t < T; ++t) step(x + t * d, w + t * RS);
      w += T * RS;
    } else {
      for (int t = 0; t < t_count; ++t, w += RS) step(x + t * d, w);
    }
  }
  NAM_UNROLL for (int r = 0; r < R; ++r) {
    NAM_UNROLL for (int f = 0; f < F; ++f) storev(z + (r0 + r) * ldz + kW * f, acc[r][f]);
  }
}

// next rows [r0, r0 + R) of the tile: residual + 1x1 bias + W1 a.
template <int R, int F>
NAM_TILE_INLINE void layer_mix(const LayerCall& c, int taps, int r0, int j0, const float* a, std::ptrdiff_t lda) {
  constexpr int RS = R * kSplat;
  const float* w = c.w + r0 * c.row_floats + RS * (1 + c.cond_rows + static_cast<std::ptrdiff_t>(taps) * c.channels);
  vec acc[R][F];
  NAM_UNROLL for (int r = 0; r < R; ++r) {
    const vec b = weight(w, r);
    NAM_UNROLL for (int f = 0; f < F; ++f) acc[r][f] = b + loadv(c.x + (r0 + r) * c.ldx + j0 + kW * f);
  }
  w += RS;
  for (int k = 0; k < c.channels; ++k, a += lda, w += RS) {
    vec xv[F];
    NAM_UNROLL for (int f = 0; f < F; ++f) {
      xv[f] = loadv(a + kW * f);
      keep(xv[f]);
    }
    NAM_UNROLL for (int r = 0; r < R; ++r) {
      const vec wv = weight(w, r);
      NAM_UNROLL for (int f = 0; f < F; ++f) acc[r][f] += wv * xv[f];
    }
  }
  NAM_UNROLL for (int r = 0; r < R; ++r) {
    NAM_UNROLL for (int f = 0; f < F; ++f) storev(c.next + (r0 + r) * c.ldnext + j0 + kW * f, acc[r][f]);
  }
}

// The row groups of one phase, dispatched on their size, each over the tiles of a chunk of
// frames: tiles of F vectors and one of the vectors left.
template <int R, int F, int T, int G = F - 1>
inline void layer_taps_rest(const LayerCall& c, int taps, int r0, int j0, float* z, std::ptrdiff_t ldz, int vectors) {
  if constexpr (G > 0) {
    if (vectors == G) {
      layer_taps<R, G, T>(c, taps, r0, j0, z, ldz);
      return;
    }
    layer_taps_rest<R, F, T, G - 1>(c, taps, r0, j0, z, ldz, vectors);
  }
}
template <int R, int F, int T>
inline void layer_taps_chunk(const LayerCall& c, int taps, int r0, int j0, float* z, std::ptrdiff_t ldz, int vectors) {
  int v = 0;
  for (; v + F <= vectors; v += F) layer_taps<R, F, T>(c, taps, r0, j0 + kW * v, z + kW * v, ldz);
  if (v < vectors) layer_taps_rest<R, F, T>(c, taps, r0, j0 + kW * v, z + kW * v, ldz, vectors - v);
}
template <int R, int F, int G = F - 1>
inline void layer_mix_rest(const LayerCall& c, int taps, int r0, int j0, const float* a, std::ptrdiff_t lda, int vectors) {
  if constexpr (G > 0) {
    if (vectors == G) {
      layer_mix<R, G>(c, taps, r0, j0, a, lda);
      return;
    }
    layer_mix_rest<R, F, G - 1>(c, taps, r0, j0, a, lda, vectors);
  }
}
template <int R, int F>
inline void layer_mix_chunk(const LayerCall& c, int taps, int r0, int j0, const float* a, std::ptrdiff_t lda, int vectors) {
  int v = 0;
  for (; v + F <= vectors; v += F) layer_mix<R, F>(c, taps, r0, j0 + kW * v, a + kW * v, lda);
  if (v < vectors) layer_mix_rest<R, F>(c, taps, r0, j0 + kW * v, a + kW * v, lda, vectors - v);
}

#if defined(__AVX__)
// A layer of R <= kWholeRows channels, R rows by F vectors of frames a tile: the sums, their tanh,
// the head sum and the 1x1 all stay in registers, so that a frame vector costs two stores a row
// (head and next) where the phases cost five. The 1x1 forms its outputs a few rows by all the
// tile's frame vectors at a time beside the R x F activated values (at most 16 registers), so that
// a weight broadcast serves several multiply-adds. T: the taps when fixed (0: read in a loop);
// fixed, with R known, the tile has no loop.
template <int R, int F, int T>
NAM_TILE_INLINE void layer_whole(const LayerCall& c, int taps, int j0) {
  const float* w = c.w;
  vec acc[R][F];
  NAM_UNROLL for (int r = 0; r < R; ++r) {
    const vec b = splatv(w[r]);
    NAM_UNROLL for (int f = 0; f < F; ++f) acc[r][f] = b;
  }
  w += R;
  for (int k = 0; k < c.cond_rows; ++k, w += R) {
    vec xv[F];
    NAM_UNROLL for (int f = 0; f < F; ++f) xv[f] = loadv(c.cond + k * c.ldcond + j0 + kW * f);
    NAM_UNROLL for (int r = 0; r < R; ++r) {
      const vec wv = splatv(w[r]);
      NAM_UNROLL for (int f = 0; f < F; ++f) acc[r][f] += wv * xv[f];
    }
  }
  const int t_count = T > 0 ? T : taps;
  const std::ptrdiff_t d = c.dilation;
  const auto step = [&](const float* xt, const float* wt) {
    vec xv[F];
    NAM_UNROLL for (int f = 0; f < F; ++f) {
      xv[f] = loadv(xt + kW * f);
      if constexpr (T > 0) keep(xv[f]);
    }
    NAM_UNROLL for (int r = 0; r < R; ++r) {
      const vec wv = splatv(wt[r]);
      NAM_UNROLL for (int f = 0; f < F; ++f) acc[r][f] += wv * xv[f];
    }
  };
  const float* x = c.x + j0 - (t_count - 1) * d;
  if constexpr (T > 0) {
    NAM_UNROLL for (int k = 0; k < R; ++k) {
      NAM_UNROLL for (int t = 0; t < T; ++t) step(x + k * c.ldx + t * d, w + (k * T + t) * R);
    }
    w += R * T * R;
  } else {
    for (int k = 0; k < R; ++k) {
      for (int t = 0; t < t_count; ++t, w += R) step(x + k * c.ldx + t * d, w);
    }
  }
  {
    // The tanh four sums at a time in lockstep (vector_math.hpp), the rest one by one.
    // (A copy: an address taken of the sums themselves would keep them in memory through the
    // products above.)
    constexpr int N = R * F;
    vec flat[N];
    NAM_UNROLL for (int r = 0; r < R; ++r) {
      NAM_UNROLL for (int f = 0; f < F; ++f) flat[r * F + f] = acc[r][f];
    }
    int i = 0;
    NAM_UNROLL for (; i + 4 <= N; i += 4) nam::vmath::tanh_lockstep<4>(flat + i);
    NAM_UNROLL for (; i < N; ++i) flat[i] = tanhv(flat[i]);
    NAM_UNROLL for (int r = 0; r < R; ++r) {
      NAM_UNROLL for (int f = 0; f < F; ++f) acc[r][f] = flat[r * F + f];
    }
  }
  NAM_UNROLL for (int r = 0; r < R; ++r) {
    float* h = c.head + r * c.ldhead + j0;
    NAM_UNROLL for (int f = 0; f < F; ++f) storev(h + kW * f, loadv(h + kW * f) + acc[r][f]);
  }
  if (!c.next) return;
  constexpr int kFree = 16 - R * F - 1;
  constexpr int FG = kFree / F >= 1 ? F : 1;
  constexpr int G = kFree / FG < R ? kFree / FG : R;
  const float* b1 = w;
  const float* w1 = w + R;
  NAM_UNROLL for (int f0 = 0; f0 < F; f0 += FG) {
    NAM_UNROLL for (int o0 = 0; o0 < R; o0 += G) {
      vec out[G][FG];
      NAM_UNROLL for (int g = 0; g < G; ++g) {
        if (o0 + g < R) {
          NAM_UNROLL for (int f = 0; f < FG; ++f) {
            out[g][f] = loadv(c.x + (o0 + g) * c.ldx + j0 + kW * (f0 + f));
            if (c.has_1x1) out[g][f] += splatv(b1[o0 + g]);
          }
        }
      }
      if (c.has_1x1) {
        NAM_UNROLL for (int k = 0; k < R; ++k) {
          NAM_UNROLL for (int g = 0; g < G; ++g) {
            if (o0 + g < R) {
              const vec wv = splatv(w1[k * R + o0 + g]);
              NAM_UNROLL for (int f = 0; f < FG; ++f) out[g][f] += wv * acc[k][f0 + f];
            }
          }
        }
      }
      NAM_UNROLL for (int g = 0; g < G; ++g) {
        if (o0 + g < R) {
          NAM_UNROLL for (int f = 0; f < FG; ++f) storev(c.next + (o0 + g) * c.ldnext + j0 + kW * (f0 + f), out[g][f]);
        }
      }
    }
  }
}

template <int R, int T>
__attribute__((noinline)) void layer_whole_run(const LayerCall& c, int taps, int cols) {
  constexpr int F = R == 1 ? 8 : R == 2 ? 4 : R == 3 ? 3 : (R == 4 && T > 0) ? 3 : 2;
  const int vectors = (cols + kW - 1) / kW;
  int v = 0;
  for (; v + F <= vectors; v += F) layer_whole<R, F, T>(c, taps, kW * v);
  for (; v < vectors; ++v) layer_whole<R, 1, T>(c, taps, kW * v);
}

template <int R>
void layer_whole_taps(const LayerCall& c, int taps, int cols) {
  switch (taps) {
    case 3: layer_whole_run<R, 3>(c, taps, cols); break;
    case 6: layer_whole_run<R, 6>(c, taps, cols); break;
    default: layer_whole_run<R, 0>(c, taps, cols); break;
  }
}

// False when the layer is wider than the whole-layer tile.
inline bool layer_whole_dispatch(const LayerCall& c, int taps, int cols) {
  switch (c.channels) {
    case 1: layer_whole_taps<1>(c, taps, cols); return true;
    case 2: layer_whole_taps<2>(c, taps, cols); return true;
    case 3: layer_whole_taps<3>(c, taps, cols); return true;
    case 4: layer_whole_taps<4>(c, taps, cols); return true;
    case 5: layer_whole_taps<5>(c, taps, cols); return true;
    case 6: layer_whole_taps<6>(c, taps, cols); return true;
    default: return false;
  }
}
#else
inline bool layer_whole_dispatch(const LayerCall&, int, int) { return false; }
#endif

// Frame vectors of a chunk: each phase runs over a chunk before the next begins, so that the
// chunk's sums, activations and head stay in L1 (from 1 to 8 tiles a chunk measured the same).
constexpr int kLayerChunk = kLayerVectors * 4;

template <int T>
__attribute__((noinline)) void layer_run(const LayerCall& c, const nam::kernels::PlanarLayerArgs& a) {
  constexpr int F = kLayerVectors;
  constexpr std::ptrdiff_t ldz = kW * kLayerChunk;
  alignas(64) float z[kLayerMaxChannels * ldz];
  const int taps = a.taps;
  const int vectors = (a.cols + kW - 1) / kW;
  for (int v0 = 0; v0 < vectors; v0 += kLayerChunk) {
    const int n = vectors - v0 < kLayerChunk ? vectors - v0 : kLayerChunk;
    const int j0 = kW * v0;
    for (int r0 = 0; r0 < c.channels;) {
      switch (layer_group_rows(c.channels, r0)) {
        case 4: layer_taps_chunk<4, F, T>(c, taps, r0, j0, z, ldz, n); r0 += 4; break;
        case 3: layer_taps_chunk<3, F, T>(c, taps, r0, j0, z, ldz, n); r0 += 3; break;
        case 2: layer_taps_chunk<2, F, T>(c, taps, r0, j0, z, ldz, n); r0 += 2; break;
        default: layer_taps_chunk<1, F, T>(c, taps, r0, j0, z, ldz, n); r0 += 1; break;
      }
    }
    for (int r = 0; r < c.channels; ++r) {
      float* h = c.head + r * c.ldhead + j0;
      float* zr = z + r * ldz;
      int f = 0;
      for (; f + 4 <= n; f += 4) {
        vec act[4];
        for (int i = 0; i < 4; ++i) act[i] = loadv(zr + kW * (f + i));
        nam::vmath::tanh_lockstep<4>(act);
        for (int i = 0; i < 4; ++i) {
          storev(zr + kW * (f + i), act[i]);
          storev(h + kW * (f + i), loadv(h + kW * (f + i)) + act[i]);
        }
      }
      for (; f < n; ++f) {
        const vec act = tanhv(loadv(zr + kW * f));
        storev(zr + kW * f, act);
        storev(h + kW * f, loadv(h + kW * f) + act);
      }
    }
    if (!c.next) continue;
    if (!c.has_1x1) {
      for (int r = 0; r < c.channels; ++r) {
        std::memcpy(c.next + r * c.ldnext + j0, c.x + r * c.ldx + j0, sizeof(float) * kW * static_cast<std::size_t>(n));
      }
      continue;
    }
    for (int r0 = 0; r0 < c.channels;) {
      switch (layer_group_rows(c.channels, r0)) {
        case 4: layer_mix_chunk<4, F>(c, taps, r0, j0, z, ldz, n); r0 += 4; break;
        case 3: layer_mix_chunk<3, F>(c, taps, r0, j0, z, ldz, n); r0 += 3; break;
        case 2: layer_mix_chunk<2, F>(c, taps, r0, j0, z, ldz, n); r0 += 2; break;
        default: layer_mix_chunk<1, F>(c, taps, r0, j0, z, ldz, n); r0 += 1; break;
      }
    }
  }
}

bool planar_layer(const nam::kernels::PlanarLayerArgs& a) {
  if (layer_size(a.channels, a.taps, a.cond_rows) == 0) return false;
  if (a.cols <= 0) return true;
  const LayerCall c{a.channels, a.cond_rows, layer_row_floats(a.channels, a.taps, a.cond_rows),
                    a.dilation, a.x, a.ldx, a.cond, a.ldcond, a.weights, a.has_1x1, a.head, a.ldhead, a.next, a.ldnext};
  if (!layer_whole_dispatch(c, a.taps, a.cols)) layer_run<0>(c, a);
  return true;
}
