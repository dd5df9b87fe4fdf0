/*
 * Runs one residual step: a dilated convolution of the input plus a 1x1 mix of the condition, an
 * activation, then one output for the next layer and one for the head. Optional FiLM stages
 * modulate the signal between these steps. When nothing sits between convolution and mixin, both
 * go through a single kernel product, which can also take in the tanh and the head sum; otherwise
 * each step runs separately. SetMaxBufferSize must come before Process, since it sizes the buffers
 * the steps share.
 */
#include "nam/wavenet/layer.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

namespace nam::wavenet::detail {

namespace {

// Gated and blended activations consume two rows per output row, so the convolution and the mixin
// must produce twice the bottleneck.
int gating_factor(GatingMode mode) { return mode == GatingMode::none ? 1 : 2; }

// Turns a failed lookup into an exception at construction, so the audio path can use the pointer
// without a null test.
std::shared_ptr<activations::Activation> resolve(const activations::ActivationConfig& config) {
  auto activation = activations::Activation::get_activation(config);
  if (!activation) throw std::invalid_argument("WaveNet layer: unsupported activation");
  return activation;
}

// Exposes the first cols columns of a buffer sized for the largest block. An ld above rows picks
// the top of each column: rows 8 with ld 16 reads the activated half of a gated signal.
ConstStridedView view(const Eigen::MatrixXf& m, Eigen::Index rows, int cols, Eigen::Index ld) {
  return ConstStridedView(Eigen::Map<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>(m.data(), rows, cols,
                                                                                      Eigen::OuterStride<>(ld)));
}

StridedView writable(Eigen::MatrixXf& m, Eigen::Index rows, int cols, Eigen::Index ld) {
  return StridedView(Eigen::Map<Eigen::MatrixXf, 0, Eigen::OuterStride<>>(m.data(), rows, cols, Eigen::OuterStride<>(ld)));
}

std::string bottleneck_mismatch(const LayerParams& p) {
  return "When layer1x1.active is false, bottleneck (" + std::to_string(p.bottleneck) + ") must equal channels (" +
         std::to_string(p.channels) + ")";
}

// A layer without activated rows is refused by the layer's own checks, in their order, before
// a convolution is built: the convolutions refuse empty shapes with their own text, which
// would hide the gating activation's.
const LayerParams& checked(const LayerParams& p) {
  // With a positive bottleneck the constructor body makes these same checks itself, after the
  // convolutions are built.
  if (p.bottleneck > 0) return p;
  if (!p.layer1x1_params.active && p.bottleneck != p.channels) throw std::invalid_argument(bottleneck_mismatch(p));
  if (!p.layer1x1_params.active && p.films[kLayer1x1PostFilm].active) {
    throw std::invalid_argument("layer1x1_post_film cannot be active when layer1x1 is not active");
  }
  if (!p.head1x1_params.active && p.films[kHead1x1PostFilm].active) {
    throw std::invalid_argument("Do not use post-head 1x1 FiLM if there is no head 1x1");
  }
  if (p.gating_mode == GatingMode::gated) {
    throw std::invalid_argument("GatingActivation: number of input channels must be positive");
  }
  return p;
}

}  // namespace

// checked() is called in the initializer of the first member, so its refusals come before any
// convolution exists.
Layer::Layer(const LayerParams& p)
    : _conv(checked(p).channels, p.bottleneck * gating_factor(p.gating_mode), p.kernel_size, 1, p.dilation, p.groups_input),
      _input_mixin(p.condition_size, p.bottleneck * gating_factor(p.gating_mode), false, p.groups_input_mixin),
      _activation(resolve(p.activation_config)),
      _gating_mode(p.gating_mode),
      _bottleneck(p.bottleneck),
      _channels(p.channels) {
  // The fused product can only apply tanh, so the concrete activation type decides whether that
  // route is open.
  _tanh_kernel = dynamic_cast<activations::ActivationTanh*>(_activation.get()) != nullptr;
  if (p.layer1x1_params.active) {
    _layer1x1 = std::make_unique<Conv1x1>(p.bottleneck, p.channels, true, p.layer1x1_params.groups);
  } else if (p.bottleneck != p.channels) {
    // Without a layer 1x1 nothing converts bottleneck rows to channel rows, so the two sizes must
    // agree.
    throw std::invalid_argument(bottleneck_mismatch(p));
  } else if (p.films[kLayer1x1PostFilm].active) {
    throw std::invalid_argument("layer1x1_post_film cannot be active when layer1x1 is not active");
  }
  if (p.head1x1_params.active) {
    _head1x1 = std::make_unique<Conv1x1>(p.bottleneck, p.head1x1_params.out_channels, true, p.head1x1_params.groups);
  } else if (p.films[kHead1x1PostFilm].active) {
    throw std::invalid_argument("Do not use post-head 1x1 FiLM if there is no head 1x1");
  }
  // The head can read _mixed directly only if its columns hold just the activated rows; gated and
  // blended columns are twice as tall.
  _direct_head = p.gating_mode == GatingMode::none && !p.head1x1_params.active;
  if (p.gating_mode == GatingMode::blended) {
    _blending = std::make_unique<gating_activations::BlendingActivation>(
        _activation, resolve(p.secondary_activation_config), p.bottleneck);
  } else if (p.gating_mode == GatingMode::gated) {
    _gating = std::make_unique<gating_activations::GatingActivation>(
        _activation, resolve(p.secondary_activation_config), p.bottleneck);
  }
  const int g = gating_factor(p.gating_mode);
  // Row count that each FiLM slot modulates, indexed by slot. The activation's output slot has the
  // bottleneck alone, since gating has halved the rows by then. LayerArray::count_weights repeats
  // this table and must stay in step with it.
  const int sizes[kNumFilmSlots] = {p.channels,     p.bottleneck * g, p.condition_size,
                                    p.bottleneck * g, p.bottleneck * g, p.bottleneck,
                                    p.channels,     p.head1x1_params.out_channels};
  for (int s = 0; s < kNumFilmSlots; ++s) {
    const _FiLMParams& f = p.films[s];
    if (!f.active) continue;
    if (s == kLayer1x1PostFilm && !_layer1x1) continue;
    if (s == kHead1x1PostFilm && !_head1x1) continue;
    _films[s] = std::make_unique<FiLM>(p.condition_size, sizes[s], f.shift, f.groups);
  }
  // One entry per tap plus one for the mixin, sized here so that Process does not have to grow the
  // vector.
  _fused_sources.resize(static_cast<std::size_t>(_conv.get_kernel_size()) + 1);
}

std::int64_t Layer::get_num_weights() const {
  std::int64_t n = _conv.get_num_weights() + _input_mixin.get_num_weights();
  if (_layer1x1) n += _layer1x1->get_num_weights();
  if (_head1x1) n += _head1x1->get_num_weights();
  for (const auto& f : _films) {
    if (f) n += f->get_num_weights();
  }
  return n;
}

// The shared iterator moves on with each call, so this order is the layout of the weight stream:
// convolution, mixin, layer 1x1, head 1x1, then the active FiLMs by slot.
void Layer::set_weights_(weights_it& weights) {
  _conv.set_weights_(weights);
  _input_mixin.set_weights_(weights);
  if (_layer1x1) _layer1x1->set_weights_(weights);
  if (_head1x1) _head1x1->set_weights_(weights);
  for (auto& f : _films) {
    if (f) f->set_weights_(weights);
  }
}

void Layer::SetMaxBufferSize(int b) {
  const int g = gating_factor(_gating_mode);
  _conv.SetMaxBufferSize(b);
  _input_mixin.SetMaxBufferSize(b);
  // The column count of _mixed is also the block limit that Process checks.
  _mixed.resize(static_cast<Eigen::Index>(_bottleneck) * g, b);
  if (_layer1x1) _layer1x1->SetMaxBufferSize(b);
  _output_next_layer.resize(_channels, b);
  if (_head1x1) {
    _head_output = Eigen::MatrixXf::Zero(_head1x1->get_out_channels(), b);
    _head1x1->SetMaxBufferSize(b);
  } else {
    _head_output = Eigen::MatrixXf::Zero(_bottleneck, b);
  }
  for (auto& f : _films) {
    if (f) f->SetMaxBufferSize(b);
  }
}

// Any FiLM, gating, head 1x1, depthwise weight or other activation rules the planar route out,
// because LayerArray then reads this layer's weights and bypasses Process.
bool Layer::planar_ready() const {
  for (const auto& f : _films) {
    if (f) return false;
  }
  return _gating_mode == GatingMode::none && _tanh_kernel && _direct_head && !_conv.is_depthwise() &&
         !_input_mixin.is_depthwise() && (!_layer1x1 || !_layer1x1->is_depthwise());
}

void Layer::Process(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, int n, float* head_sum) {
  // Must come first: the steps below write through raw pointers into buffers of this many columns.
  if (n > static_cast<int>(_mixed.cols())) throw_block_too_large(n, static_cast<int>(_mixed.cols()));
  const int g = gating_factor(_gating_mode);
  const int b = _bottleneck;
  const Eigen::Index mixed_rows = static_cast<Eigen::Index>(b) * g;
  const Eigen::Index cond_rows = condition.rows();
  const auto cond = view(condition, cond_rows, n, cond_rows);

  // Dilated convolution plus input mixin into the mixed signal.
  const bool plain_inputs = !_films[kConvPreFilm] && !_films[kConvPostFilm] && !_films[kInputMixinPreFilm] &&
                            !_films[kInputMixinPostFilm] && !_conv.is_depthwise() && !_input_mixin.is_depthwise();
  // The common layer (no gating, tanh, no FiLM around the activation, head read from the
  // activated signal) runs convolution, mixin, bias, tanh and the head sum in one pass.
  const bool fused_activation = plain_inputs && _gating_mode == GatingMode::none && _tanh_kernel &&
                                !_films[kActivationPreFilm] && !_films[kActivationPostFilm];
  // Records that the kernel has already summed the head contribution, so that the end of the
  // method does not add it twice.
  bool head_added = false;
  if (plain_inputs) {
    const kernels::Source* taps = _conv.begin_block_(input.data(), input.rows(), n);
    const std::size_t k = static_cast<std::size_t>(_conv.get_kernel_size());
    // The kernel takes one contiguous list of sources, so the taps are copied next to the mixin's
    // source.
    for (std::size_t t = 0; t < k; ++t) _fused_sources[t] = taps[t];
    _fused_sources[k] = _input_mixin.source(condition.data(), cond_rows);
    kernels::GemmArgs args;
    args.rows = static_cast<int>(mixed_rows);
    args.cols = n;
    args.sources = _fused_sources.data();
    args.num_sources = static_cast<int>(k) + 1;
    // The convolution's bias is the only one here, as the mixin is built without bias.
    args.bias = _conv.padded_bias();
    args.y = _mixed.data();
    args.ldy = mixed_rows;
    if (fused_activation) {
      args.tanh = true;
      // With a head 1x1 the tanh still runs in the product, but the head needs the 1x1's result,
      // so the sum waits.
      if (_direct_head && head_sum) {
        args.sum = head_sum;
        args.ldsum = mixed_rows;
        head_added = true;
      }
    }
    kernels::active().gemm(args);
    // Closes the block opened by begin_block_, after the product has read the taps.
    _conv.finish_block_(n);
  } else {
    if (_films[kConvPreFilm]) {
      _films[kConvPreFilm]->Process(view(input, input.rows(), n, input.rows()), cond, n);
      _conv.Process(_films[kConvPreFilm]->GetOutput(), n);
    } else {
      _conv.Process(input, n);
    }
    if (_films[kConvPostFilm]) _films[kConvPostFilm]->Process_(writable(_conv.GetOutput(), mixed_rows, n, mixed_rows), cond, n);
    if (_films[kInputMixinPreFilm]) {
      // Here the condition is modulated by itself: it is both the signal and the source of the
      // scales.
      _films[kInputMixinPreFilm]->Process(cond, cond, n);
      const Eigen::MatrixXf& f = _films[kInputMixinPreFilm]->GetOutput();
      _input_mixin.process_(view(f, f.rows(), n, f.rows()), n);
    } else {
      _input_mixin.process_(cond, n);
    }
    if (_films[kInputMixinPostFilm]) {
      _films[kInputMixinPostFilm]->Process_(writable(_input_mixin.GetOutput(), mixed_rows, n, mixed_rows), cond, n);
    }
    _mixed.leftCols(n).noalias() = _conv.GetOutput().leftCols(n) + _input_mixin.GetOutput().leftCols(n);
  }
  if (_films[kActivationPreFilm]) _films[kActivationPreFilm]->Process_(writable(_mixed, mixed_rows, n, mixed_rows), cond, n);

  // Activation; afterwards rows 0..b-1 of each mixed column (stride mixed_rows) hold the
  // activated signal.
  switch (_gating_mode) {
    case GatingMode::none:
      // The fused product has already applied tanh; a second pass would give tanh(tanh(x)).
      if (!fused_activation) _activation->apply(_mixed.leftCols(n));
      break;
    case GatingMode::gated:
      _gating->apply(_mixed.data(), n);
      break;
    case GatingMode::blended:
      _blending->apply(_mixed.data(), n);
      break;
  }
  // Touches the top b rows only, stepping over the gate half when mixed_rows is 2 x b.
  if (_films[kActivationPostFilm]) _films[kActivationPostFilm]->Process_(writable(_mixed, b, n, mixed_rows), cond, n);

  // Residual path.
  if (_layer1x1) {
    // The FiLM must scale the 1x1 output before the residual is added, so this branch needs a
    // separate sum. Without it, the input is handed to process_into and the sum is formed in one
    // pass.
    if (_films[kLayer1x1PostFilm]) {
      _layer1x1->process_(view(_mixed, b, n, mixed_rows), n);
      Eigen::MatrixXf& out = _layer1x1->GetOutput();
      _films[kLayer1x1PostFilm]->Process_(writable(out, out.rows(), n, out.rows()), cond, n);
      _output_next_layer.leftCols(n).noalias() = input.leftCols(n) + out.leftCols(n);
    } else {
      _layer1x1->process_into(_mixed.data(), mixed_rows, n, input.data(), input.rows(), _output_next_layer.data(),
                              _output_next_layer.rows());
    }
  } else {
    // With no layer 1x1 the next layer receives this layer's input unchanged; the activated signal
    // goes to the head alone.
    std::memcpy(_output_next_layer.data(), input.data(), sizeof(float) * static_cast<std::size_t>(_channels) * n);
  }

  // Head contribution.
  if (_head1x1) {
    if (_films[kHead1x1PostFilm]) {
      _head1x1->process_(view(_mixed, b, n, mixed_rows), n);
      Eigen::MatrixXf& out = _head1x1->GetOutput();
      _films[kHead1x1PostFilm]->Process_(writable(out, out.rows(), n, out.rows()), cond, n);
      _head_output.leftCols(n) = out.leftCols(n);
    } else {
      _head1x1->process_into(_mixed.data(), mixed_rows, n, nullptr, 0, _head_output.data(), _head_output.rows());
    }
  } else if (_gating_mode != GatingMode::none) {
    // Packs the activated half into contiguous columns, as the flat addition below expects.
    _head_output.leftCols(n) = _mixed.topRows(b).leftCols(n);
  }
  if (head_sum && !head_added) {
    const Eigen::MatrixXf& contribution = GetHeadContribution();
    // Adds both blocks as one flat run, 8 rows and 64 frames being 512 floats, so head_sum must
    // have the same row count and no gaps.
    kernels::active().add(head_sum, contribution.data(), contribution.rows() * n);
  }
}

}  // namespace nam::wavenet::detail
