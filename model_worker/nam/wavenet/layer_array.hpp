// WaveNet layer arrays and the post-stack head.
#pragma once

#include <Eigen/Dense>
#include <memory>
#include <vector>

#include "nam/conv1d.hpp"
#include "nam/conv1x1.hpp"
#include "nam/wavenet/layer.hpp"
#include "nam/wavenet/params.hpp"

namespace nam::wavenet::detail {

class LayerArray {
 public:
  explicit LayerArray(const LayerArrayParams& params);
  LayerArray(LayerArray&&) = default;

  void set_weights_(weights_it& weights);
  std::int64_t get_num_weights() const;
  void SetMaxBufferSize(int max_buffer_size);
  NAM_REALTIME void Process(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, int num_frames);
  NAM_REALTIME void Process(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition,
                            const Eigen::MatrixXf& head_inputs, int num_frames);
  NAM_REALTIME void ProcessInner(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, int num_frames);
  // ProcessInner with the previous array's layer outputs as input. When both arrays run planar
  // the planes pass over directly and `previous` leaves its column-major layer outputs
  // unwritten (see ProcessPlanar); the head accumulator is filled by the caller as for
  // ProcessInner.
  NAM_REALTIME void ProcessAfter(LayerArray& previous, const Eigen::MatrixXf& condition, int num_frames);
  // Whether ProcessAfter can take `previous`'s planes (both planar, same sizes; known once both
  // are sized), and the flag with which `previous` then skips its column-major layer outputs.
  bool takes_planes_from(const LayerArray& previous) const;
  void set_planar_consumer(bool consumer) { _planar_consumer = consumer; }

  Eigen::MatrixXf& GetHeadOutputs() { return _head_rechannel.GetOutput(); }
  const Eigen::MatrixXf& GetHeadOutputs() const { return _head_rechannel.GetOutput(); }
  // The residual output of the last layer (channels x frames). An array whose caller never reads
  // it (the last array of a WaveNet) can say so, and the planar form then skips writing it.
  const Eigen::MatrixXf& GetLayerOutputs() const { return _layer_outputs; }
  void set_layer_outputs_used(bool used) { _layer_outputs_used = used; }
  Eigen::MatrixXf& GetHeadAccumulator() { return _head_accumulator; }
  long get_receptive_field() const;
  std::int64_t _get_channels() const { return _layers.empty() ? 0 : _layers[0].get_channels(); }
  int get_head_rows() const { return _head_rows; }
  int get_head_size() const { return static_cast<int>(_head_rechannel.get_out_channels()); }

  // Weights the array described by `params` takes, computed without building it (a large
  // value rather than an overflow for absurd shapes; 0 when a group count is below 1, which
  // the construction refuses on its own).
  static double count_weights(const LayerArrayParams& params);

 private:
  // Planar form of the array (see ProcessPlanar): one history of `channels` planes per layer.
  struct PlanarHistory {
    std::vector<float> data;
    std::ptrdiff_t stride = 0;    // floats per plane: lookback + room + max buffer size + kLanes
    std::ptrdiff_t lookback = 0;  // dilation x (kernel size - 1)
    std::ptrdiff_t room = 0;      // frames written between rewinds: the lookback, kRewindFrames or more
    std::ptrdiff_t pos = 0;       // frame of the current block
  };
  static constexpr std::ptrdiff_t kRewindFrames = 256;
  bool planar_shape() const;
  void pack_planar_();
  // head_from_zero: the head sum starts from zero rather than from the head accumulator.
  // planar_input: the input as planes (`_plane` floats apart), or null to take `input`.
  NAM_REALTIME void ProcessPlanar(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, int num_frames,
                                  bool head_from_zero, const float* planar_input = nullptr);

  Conv1x1 _rechannel;
  std::vector<Layer> _layers;
  bool _planar = false;
  // The kernel table the planar weights were packed for (the one in use when the buffers were
  // sized); the planar form keeps using it.
  const kernels::Table* _table = nullptr;
  bool _layer_outputs_used = true;
  bool _planar_consumer = false;  // the next array reads _planar_output itself
  int _max_buffer_size = 0;
  std::vector<PlanarHistory> _histories;
  std::ptrdiff_t _plane = 0;  // floats per plane of the scratch signals below
  std::vector<float> _planar_input;
  std::vector<float> _planar_condition;
  std::vector<float> _planar_activated;
  std::vector<float> _planar_head;
  std::vector<float> _planar_output;
  std::vector<float> _planar_head_out;  // the head rechannel's output when its kernel is 1
  std::vector<kernels::PlanarSource> _planar_sources;
  // Weights packed for the planar kernels: the rechannel, then per layer either the whole layer
  // in the table's layout (`layer` set) or the taps, the input mixin and the layer 1x1 for the
  // planar product, at these offsets.
  struct PlanarWeights {
    bool layer = false;
    std::size_t taps = 0;
    std::size_t mixin = 0;
    std::size_t layer1x1 = 0;
  };
  std::vector<float> _planar_weights;
  std::vector<PlanarWeights> _planar_offsets;
  std::size_t _planar_head_weights = 0;  // offset of the head rechannel's packed tap (kernel 1)
  Eigen::MatrixXf _layer_outputs;
  Eigen::MatrixXf _head_accumulator;
  Conv1D _head_rechannel;
  int _head_rows;
  int _head_kernel_size;
};

class Head {
 public:
  explicit Head(const HeadParams& params);
  void set_weights_(weights_it& weights);
  std::int64_t get_num_weights() const;
  void SetMaxBufferSize(int max_buffer_size);
  // Modifies `input` (activation in place before the first stage).
  NAM_REALTIME void process(Eigen::MatrixXf& input, int num_frames);
  const Eigen::MatrixXf& GetOutput() const { return _convs.back().GetOutput(); }
  long receptive_field() const;
  int get_in_channels() const { return _in_channels; }
  int get_out_channels() const { return _out_channels; }

  static double count_weights(const HeadParams& params);
  // The checks of the constructor, without building anything.
  static void validate(const HeadParams& params);

 private:
  std::vector<Conv1D> _convs;
  std::vector<std::shared_ptr<activations::Activation>> _activations;
  int _in_channels;
  int _out_channels;
};

}  // namespace nam::wavenet::detail
