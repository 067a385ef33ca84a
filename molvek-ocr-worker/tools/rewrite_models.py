#!/usr/bin/python3
"""Rewrites the PP-OCR ONNX models into a form OpenCV 4.6's importer accepts.

OpenCV 4.6 cannot import opset-11 Clip with min/max inputs, Reshape targets computed from
Shape at run time, nor a width-independent LayerNorm/MatMul chain. Each is replaced by an
equivalent fixed-shape construct that keeps the sequence axis free (-1), so one imported net
runs at every input width. 5x5 depthwise kernels are split for the importer's fast 3x3 path,
constant scale and shift steps are folded into the layers next to them, and the recognizer ends
in class logits rather than a softmax. Outputs stay the same up to float rounding.
Usage: rewrite_models.py SRC_DIR OUT_DIR
"""
import os
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, shape_inference


def constants_to_initializers(graph):
    kept = []
    for node in graph.node:
        if node.op_type == "Constant" and len(node.attribute) == 1 and node.attribute[0].name == "value":
            tensor = onnx.TensorProto()
            tensor.CopyFrom(node.attribute[0].t)
            tensor.name = node.output[0]
            graph.initializer.append(tensor)
        else:
            kept.append(node)
    del graph.node[:]
    graph.node.extend(kept)


def init_map(graph):
    return {t.name: t for t in graph.initializer}


def producers(graph):
    return {out: node for node in graph.node for out in node.output}


def consumers(graph):
    result = {}
    for node in graph.node:
        for name in node.input:
            result.setdefault(name, []).append(node)
    return result


def remove_dead(graph):
    """Drops nodes and initializers that no graph output depends on."""
    needed = {o.name for o in graph.output}
    prod = producers(graph)
    stack = list(needed)
    live = set()
    while stack:
        name = stack.pop()
        node = prod.get(name)
        if node is None or id(node) in live:
            continue
        live.add(id(node))
        for i in node.input:
            if i and i not in needed:
                needed.add(i)
                stack.append(i)
    kept = [n for n in graph.node if id(n) in live]
    del graph.node[:]
    graph.node.extend(kept)
    inits = [t for t in graph.initializer if t.name in needed]
    del graph.initializer[:]
    graph.initializer.extend(inits)


def fix_clip(graph):
    inits = init_map(graph)
    count = 0
    for node in graph.node:
        if node.op_type != "Clip" or len(node.input) == 1:
            continue
        lo = float(numpy_helper.to_array(inits[node.input[1]])) if len(node.input) > 1 and node.input[1] else -3.4e38
        hi = float(numpy_helper.to_array(inits[node.input[2]])) if len(node.input) > 2 and node.input[2] else 3.4e38
        del node.input[1:]
        node.attribute.extend([helper.make_attribute("min", lo), helper.make_attribute("max", hi)])
        count += 1
    return count


def add_init(graph, name, array):
    graph.initializer.append(numpy_helper.from_array(np.asarray(array), name))
    return name


def inferred_shapes(model, input_shape):
    m = onnx.ModelProto()
    m.CopyFrom(model)
    dims = m.graph.input[0].type.tensor_type.shape.dim
    for d, v in zip(dims, input_shape):
        d.Clear()
        d.dim_value = v
    for vi in list(m.graph.value_info):
        m.graph.value_info.remove(vi)
    m = shape_inference.infer_shapes(m)
    shapes = {}
    for vi in list(m.graph.value_info) + list(m.graph.output):
        t = vi.type.tensor_type
        if t.HasField("shape"):
            shapes[vi.name] = [d.dim_value if d.HasField("dim_value") else None for d in t.shape.dim]
    return shapes


def free_axis_shape(name, shapes_a, shapes_b):
    """The static shape of a tensor with -1 where it depends on the input's varying axis."""
    a, b = shapes_a.get(name), shapes_b.get(name)
    if a is None or b is None or len(a) != len(b) or any(x is None for x in a + b):
        raise SystemExit(f"no static shape for {name}: {a} / {b}")
    shape = [x if x == y else -1 for x, y in zip(a, b)]
    if shape.count(-1) > 1:
        raise SystemExit(f"{name} has more than one free axis: {shape}")
    return shape


def eval_shape_expr(name, prod, inits, shapes):
    """Evaluates the small Shape/Slice/Cast/Concat expression that computes a Reshape target."""
    if name in inits:
        return numpy_helper.to_array(inits[name]).astype(np.int64).reshape(-1)
    node = prod.get(name)
    if node is None:
        return None
    attrs = {a.name: helper.get_attribute_value(a) for a in node.attribute}
    if node.op_type == "Shape":
        shape = shapes.get(node.input[0])
        if shape is None or any(d is None for d in shape):
            return None
        return np.array(shape, dtype=np.int64)
    args = [eval_shape_expr(i, prod, inits, shapes) for i in node.input]
    if any(a is None for a in args):
        return None
    if node.op_type == "Cast":
        return args[0]
    if node.op_type == "Concat":
        return np.concatenate(args)
    if node.op_type == "Slice" and "starts" in attrs:
        return args[0][attrs["starts"][0]:attrs["ends"][0]]
    return None


def fix_computed_reshapes(model, shape_a, shape_b):
    """Turns every Reshape with a run-time target into one with a constant target; the axis
    whose size follows the input's free axis becomes -1."""
    count = 0
    while True:
        graph = model.graph
        prod, inits = producers(graph), init_map(graph)
        pending = [n for n in graph.node if n.op_type == "Reshape" and n.input[1] not in inits]
        if not pending:
            return count
        sa, sb = inferred_shapes(model, shape_a), inferred_shapes(model, shape_b)
        fixed = 0
        for node in pending:
            a = eval_shape_expr(node.input[1], prod, inits, sa)
            b = eval_shape_expr(node.input[1], prod, inits, sb)
            if a is None or b is None:
                continue
            shape = [int(x) if x == y else -1 for x, y in zip(a, b)]
            if shape.count(-1) > 1:
                raise SystemExit(f"{node.output[0]} has more than one free axis: {shape}")
            node.input[1] = add_init(graph, node.output[0] + ".fixed_shape", np.array(shape, dtype=np.int64))
            fixed += 1
        if fixed == 0:
            raise SystemExit("cannot evaluate the target of " + pending[0].output[0])
        count += fixed


def fix_squeeze(graph, shapes_a, shapes_b):
    count = 0
    for node in graph.node:
        if node.op_type != "Squeeze":
            continue
        shape = free_axis_shape(node.output[0], shapes_a, shapes_b)
        for a in list(node.attribute):
            node.attribute.remove(a)
        node.op_type = "Reshape"
        node.input.append(add_init(graph, node.output[0] + ".fixed_shape", np.array(shape, dtype=np.int64)))
        count += 1
    return count


def sole_consumer(cons, name, op):
    users = cons.get(name, [])
    if len(users) != 1 or users[0].op_type != op:
        return None
    return users[0]


def splice(graph, replaced):
    """Puts each replacement chain right after the node whose output it takes over; the old
    chain, now unused, is dropped by remove_dead."""
    for last, nodes in replaced:
        last.output[0] = last.output[0] + ".unused"
        idx = list(graph.node).index(last)
        for k, n in enumerate(nodes):
            graph.node.insert(idx + 1 + k, n)
    return len(replaced)


def fold_channel_affine(graph, inits, cons, name, gamma, beta):
    """Moves y = x * gamma + beta over the last axis of `name` into the linear layers that alone
    take y: W(x * gamma + beta) + c is (W diag(gamma)) x + (W beta + c). Those are MatMuls by a
    constant followed by a constant Add, or a 1x1 convolution behind a [1,H,W,C] reshape and the
    transpose to channels first. Returns whether it could.

    OpenCV runs the per-channel scale and shift of a LayerNorm over its [tokens, C, 1, 1] view
    with one step per element; folded, they cost nothing.
    """
    uses = {n: len(users) for n, users in cons.items()}
    c = gamma.size
    users = cons.get(name, [])
    if not users or any(o.name == name for o in graph.output):
        return False
    folds = []
    for user in users:
        if user.op_type == "MatMul" and user.input[0] == name and user.input[1] in inits and uses.get(user.input[1]) == 1:
            add = sole_consumer(cons, user.output[0], "Add")
            bias = add.input[1] if add is not None else None
            w = numpy_helper.to_array(inits[user.input[1]])
            if bias not in inits or uses.get(bias) != 1 or w.ndim != 2 or w.shape[0] != c:
                return False
            folds.append((user.input[1], bias, lambda w: w * gamma[:, None], lambda w: beta @ w))
            continue
        if user.op_type != "Reshape" or user.input[1] not in inits:
            return False
        target = list(numpy_helper.to_array(inits[user.input[1]]))
        transpose = sole_consumer(cons, user.output[0], "Transpose")
        perm = [helper.get_attribute_value(a) for a in transpose.attribute if a.name == "perm"] if transpose else []
        conv = sole_consumer(cons, transpose.output[0], "Conv") if transpose else None
        if len(target) != 4 or target[3] != c or perm != [[0, 3, 1, 2]] or conv is None or conv.input[1] not in inits:
            return False
        attrs = {a.name: helper.get_attribute_value(a) for a in conv.attribute}
        w = numpy_helper.to_array(inits[conv.input[1]])
        if (w.shape[1:] != (c, 1, 1) or attrs.get("group", 1) != 1 or any(attrs.get("pads", []))
                or uses.get(conv.input[1]) != 1 or (len(conv.input) > 2 and uses.get(conv.input[2]) != 1)):
            return False
        if len(conv.input) < 3:
            conv.input.append(add_init(graph, conv.output[0] + ".bias", np.zeros(w.shape[0], np.float32)))
            inits = init_map(graph)
        folds.append((conv.input[1], conv.input[2], lambda w: w * gamma[None, :, None, None],
                      lambda w: w[:, :, 0, 0] @ beta))
    for weight, bias, scaled, shift in folds:
        w = numpy_helper.to_array(inits[weight]).astype(np.float64)
        b = numpy_helper.to_array(inits[bias]).astype(np.float64)
        inits[bias].CopyFrom(numpy_helper.from_array((b + shift(w)).astype(np.float32), bias))
        inits[weight].CopyFrom(numpy_helper.from_array(scaled(w).astype(np.float32), weight))
    return True


def fix_layer_norm(graph):
    """ReduceMean/Sub/Pow/ReduceMean/Add/Sqrt/Div/Mul/Add over the last axis becomes an
    InstanceNormalization over a [tokens, 1, C, 1] view. The affine part goes into the linear
    layers that follow where it can, else it is applied per channel."""
    inits = init_map(graph)
    prod = producers(graph)
    cons = consumers(graph)
    replaced = []
    for div in [n for n in graph.node if n.op_type == "Div"]:
        sub, sqrt = prod.get(div.input[0]), prod.get(div.input[1])
        if sub is None or sqrt is None or sub.op_type != "Sub" or sqrt.op_type != "Sqrt":
            continue
        eps_add = prod.get(sqrt.input[0])
        if eps_add is None or eps_add.op_type != "Add" or eps_add.input[1] not in inits:
            continue
        mul = sole_consumer(cons, div.output[0], "Mul")
        if mul is None or mul.input[1] not in inits:
            continue
        add = sole_consumer(cons, mul.output[0], "Add")
        if add is None or add.input[1] not in inits:
            continue
        gamma = numpy_helper.to_array(inits[mul.input[1]]).astype(np.float32)
        beta = numpy_helper.to_array(inits[add.input[1]]).astype(np.float32)
        eps = float(numpy_helper.to_array(inits[eps_add.input[1]]))
        c = gamma.size
        x, out, p = sub.input[0], add.output[0], add.output[0] + ".ln"
        nodes = [
            helper.make_node("Reshape", [x, add_init(graph, p + ".s0", np.array([-1, 1, c, 1], np.int64))], [p + ".r0"]),
            helper.make_node("InstanceNormalization",
                             [p + ".r0", add_init(graph, p + ".one", np.ones(1, np.float32)),
                              add_init(graph, p + ".zero", np.zeros(1, np.float32))], [p + ".n"], epsilon=eps),
        ]
        if fold_channel_affine(graph, init_map(graph), cons, out, gamma.astype(np.float64), beta.astype(np.float64)):
            nodes.append(helper.make_node("Reshape", [p + ".n", add_init(graph, p + ".s2", np.array([1, -1, c], np.int64))], [out]))
            replaced.append((add, nodes))
            continue
        nodes += [
            helper.make_node("Reshape", [p + ".n", add_init(graph, p + ".s1", np.array([-1, c, 1, 1], np.int64))], [p + ".r1"]),
            helper.make_node("Mul", [p + ".r1", add_init(graph, p + ".g", gamma.reshape(1, c, 1, 1))], [p + ".m"]),
            # OpenCV picks the Scale axis as input rank minus constant rank, so beta is [C,1,1].
            helper.make_node("Add", [p + ".m", add_init(graph, p + ".b", beta.reshape(c, 1, 1))], [p + ".a"]),
            helper.make_node("Reshape", [p + ".a", add_init(graph, p + ".s2", np.array([1, -1, c], np.int64))], [out]),
        ]
        replaced.append((add, nodes))
    return splice(graph, replaced)


def fix_linear(graph, shapes_a):
    """MatMul(x[1,T,Cin], W)+Add(b) becomes Gemm over a [T, Cin] view."""
    inits = init_map(graph)
    cons = consumers(graph)
    replaced = []
    for mm in [n for n in graph.node if n.op_type == "MatMul"]:
        if mm.input[1] not in inits:
            continue
        rank = len(shapes_a.get(mm.input[0], []))
        if rank != 3:
            continue
        add = sole_consumer(cons, mm.output[0], "Add")
        if add is None or add.input[1] not in inits:
            continue
        w = numpy_helper.to_array(inits[mm.input[1]]).astype(np.float32)
        b = numpy_helper.to_array(inits[add.input[1]]).astype(np.float32)
        cin, cout = w.shape
        x, out, p = mm.input[0], add.output[0], add.output[0] + ".fc"
        nodes = [
            helper.make_node("Reshape", [x, add_init(graph, p + ".s0", np.array([-1, cin], np.int64))], [p + ".r0"]),
            helper.make_node("Gemm", [p + ".r0", add_init(graph, p + ".w", np.ascontiguousarray(w.T)),
                                      add_init(graph, p + ".b", b)], [p + ".g"], transB=1),
            helper.make_node("Reshape", [p + ".g", add_init(graph, p + ".s1", np.array([1, -1, cout], np.int64))], [out]),
        ]
        replaced.append((add, nodes))
    return splice(graph, replaced)


def split_depthwise5(graph):
    """Turns each 5x5 depthwise Conv into four 3x3 ones over the kernel's quarters, summed.

    OpenCV 4.6 has a fast path for 3x3 depthwise kernels only: the 5x5 ones ran at a quarter of
    its speed and took some 40% of the recognizer's time (the split made it a quarter faster). Each quarter's weights are counted
    once, and its pads shift it to its place in the 5x5 window, so the sum is the same
    convolution.
    """
    inits = init_map(graph)
    nodes = []
    count = 0
    for node in graph.node:
        attrs = {a.name: helper.get_attribute_value(a) for a in node.attribute}
        weight = inits.get(node.input[1]) if node.op_type == "Conv" and len(node.input) > 1 else None
        w = numpy_helper.to_array(weight) if weight is not None else None
        if (w is None or w.ndim != 4 or w.shape[1:] != (1, 5, 5) or attrs.get("group") != w.shape[0]
                or list(attrs.get("pads", [])) != [2, 2, 2, 2] or any(d != 1 for d in attrs.get("dilations", [1, 1]))):
            nodes.append(node)
            continue
        strides = list(attrs.get("strides", [1, 1]))
        taken = np.zeros((5, 5), dtype=bool)
        parts = []
        for q, (r0, c0) in enumerate([(0, 0), (0, 2), (2, 0), (2, 2)]):
            k = np.zeros((w.shape[0], 1, 3, 3), dtype=w.dtype)
            for dr in range(3):
                for dc in range(3):
                    if not taken[r0 + dr, c0 + dc]:
                        taken[r0 + dr, c0 + dc] = True
                        k[:, :, dr, dc] = w[:, :, r0 + dr, c0 + dc]
            name = f"{node.name}.q{q}"
            add_init(graph, name + ".w", k)
            inputs = [node.input[0], name + ".w"] + ([node.input[2]] if q == 0 and len(node.input) > 2 else [])
            nodes.append(helper.make_node("Conv", inputs, [name], name=name, group=int(w.shape[0]),
                                          kernel_shape=[3, 3], strides=strides, pads=[2 - r0, 2 - c0, r0, c0]))
            parts.append(name)
        nodes.append(helper.make_node("Sum", parts, [node.output[0]], name=node.name + ".sum"))
        count += 1
    del graph.node[:]
    graph.node.extend(nodes)
    return count


def fold_hard_swish_scale(graph):
    """Moves the 1/6 of x * clip(x + 3, 0, 6) / 6 into the constant factor applied next.

    OpenCV runs the division as a layer of its own over the whole feature map; the factor that
    follows it (the affine step after each activation) scaled by 1/6 gives the same result.
    """
    inits = init_map(graph)
    cons = consumers(graph)
    uses = {name: len(users) for name, users in cons.items()}
    dropped = set()
    for div in graph.node:
        if div.op_type != "Div" or len(div.input) != 2 or div.input[1] not in inits:
            continue
        six = numpy_helper.to_array(inits[div.input[1]])
        users = cons.get(div.output[0], [])
        if six.size != 1 or float(six.ravel()[0]) != 6.0 or len(users) != 1 or users[0].op_type != "Mul":
            continue
        if any(o.name == div.output[0] for o in graph.output):
            continue
        mul = users[0]
        factor = mul.input[1] if mul.input[0] == div.output[0] else mul.input[0]
        if factor not in inits or uses.get(factor) != 1 or factor == div.output[0]:
            continue
        t = inits[factor]
        t.CopyFrom(numpy_helper.from_array((numpy_helper.to_array(t) / np.float32(6.0)).astype(np.float32), t.name))
        mul.input[list(mul.input).index(div.output[0])] = div.input[0]
        dropped.add(id(div))
    kept = [n for n in graph.node if id(n) not in dropped]
    del graph.node[:]
    graph.node.extend(kept)
    return len(dropped)


def scalar_operand(node, inits):
    """(value, other input) of a binary node one of whose inputs is a constant scalar, else None."""
    for k in (0, 1):
        name = node.input[k]
        if name in inits and numpy_helper.to_array(inits[name]).size == 1:
            return float(numpy_helper.to_array(inits[name]).ravel()[0]), node.input[1 - k]
    return None


def fold_affine_into_pointwise(graph):
    """Folds a scalar affine step, x * s + b, into the 1x1 convolutions that alone take it.

    Each is two layers over the whole feature map in OpenCV; a 1x1 convolution has no padding,
    so W * (x * s + b) + c is exactly (W * s) * x + (c + b * sum(W)).
    """
    inits = init_map(graph)
    prod = producers(graph)
    cons = consumers(graph)
    uses = {name: len(users) for name, users in cons.items()}
    outputs = {o.name for o in graph.output}

    def pointwise(conv):
        attrs = {a.name: helper.get_attribute_value(a) for a in conv.attribute}
        w = inits.get(conv.input[1]) if len(conv.input) > 1 else None
        return (conv.op_type == "Conv" and w is not None and uses.get(conv.input[1]) == 1 and len(w.dims) == 4
                and list(w.dims[2:]) == [1, 1] and attrs.get("group", 1) == 1 and not any(attrs.get("pads", []))
                and all(v == 1 for v in attrs.get("strides", [1, 1]))
                and (len(conv.input) < 3 or uses.get(conv.input[2]) == 1))

    dropped = set()
    for add in graph.node:
        if add.op_type != "Add" or len(add.input) != 2 or add.output[0] in outputs:
            continue
        b = scalar_operand(add, inits)
        if b is None:
            continue
        mul = prod.get(b[1])
        if mul is None or mul.op_type != "Mul" or len(cons.get(mul.output[0], [])) != 1 or mul.output[0] in outputs:
            continue
        sc = scalar_operand(mul, inits)
        users = cons.get(add.output[0], [])
        if sc is None or not users or not all(pointwise(u) and u.input[0] == add.output[0] for u in users):
            continue
        for u in users:
            wt = inits[u.input[1]]
            w = numpy_helper.to_array(wt).astype(np.float64)
            bias = numpy_helper.to_array(inits[u.input[2]]).astype(np.float64) if len(u.input) > 2 else np.zeros(w.shape[0])
            bias = bias + b[0] * w.sum(axis=(1, 2, 3))
            wt.CopyFrom(numpy_helper.from_array((w * sc[0]).astype(np.float32), wt.name))
            if len(u.input) > 2:
                bt = inits[u.input[2]]
                bt.CopyFrom(numpy_helper.from_array(bias.astype(np.float32), bt.name))
            else:
                u.input.append(add_init(graph, u.name + ".bias", bias.astype(np.float32)))
            u.input[0] = sc[1]
        dropped.update({id(add), id(mul)})
    kept = [n for n in graph.node if id(n) not in dropped]
    del graph.node[:]
    graph.node.extend(kept)
    return len(dropped) // 2


def head_as_logits(model):
    """Ends the recognizer in the class logits of each frame, [1, classes, 1, frames], from a
    1x1 convolution over the last feature map, in place of its squeeze, transpose, per-frame
    linear layer and softmax.

    OpenCV's fully connected layer streams all its weights once per frame, at a fraction of the
    speed of its convolution over the same sum; and the softmax over every class of every frame
    is not needed to find the best class, which is the same on the logits: the caller works out
    the few probabilities it uses.
    """
    graph = model.graph
    inits, prod = init_map(graph), producers(graph)
    out = graph.output[0]
    softmax = prod.get(out.name)
    chain = [softmax]
    for op in ("Reshape", "Gemm", "Reshape", "Transpose", "Reshape"):
        node = prod.get(chain[-1].input[0]) if chain[-1] is not None else None
        chain.append(node if node is not None and node.op_type == op else None)
    if softmax is None or softmax.op_type != "Softmax" or any(n is None for n in chain):
        raise SystemExit("the recognizer does not end in the expected linear layer and softmax")
    _, _, gemm, _, transpose, squeeze = chain
    attrs = {a.name: helper.get_attribute_value(a) for a in gemm.attribute}
    perm = [helper.get_attribute_value(a) for a in transpose.attribute if a.name == "perm"]
    w = numpy_helper.to_array(inits[gemm.input[1]])
    target = list(numpy_helper.to_array(inits[squeeze.input[1]]))
    if attrs.get("transB") != 1 or perm != [[0, 2, 1]] or target != [1, w.shape[1], -1]:
        raise SystemExit("the recognizer's last linear layer has an unexpected layout")
    conv = helper.make_node("Conv", [squeeze.input[0], add_init(graph, out.name + ".w", w.reshape(*w.shape, 1, 1)),
                                     gemm.input[2]], [out.name], name=out.name + ".logits", kernel_shape=[1, 1])
    idx = list(graph.node).index(softmax)
    graph.node.remove(softmax)
    graph.node.insert(idx, conv)
    dims = out.type.tensor_type.shape.dim
    del dims[:]
    for v in (1, int(w.shape[0]), 1, None):
        d = dims.add()
        if v is None:
            d.dim_param = "frames"
        else:
            d.dim_value = v
    return 1


def fold_batch_norm(graph):
    """Folds each BatchNormalization, and a constant per-channel Add before it, into the Conv
    or ConvTranspose that alone feeds it: a per-channel scale and shift of the output.

    The detector runs with OpenCV's layer fusion off (fused, its ConvTranspose and BatchNorm
    drift once the input size changes), so each would be a pass of its own over the map; the
    recognizer has fusion on, but OpenCV redoes it, some 13 ms, whenever the line width changes.
    """
    inits = init_map(graph)
    prod = producers(graph)
    cons = consumers(graph)
    uses = {name: len(users) for name, users in cons.items()}
    outputs = {o.name for o in graph.output}
    dropped = set()
    folded = 0
    for bn in graph.node:
        if bn.op_type != "BatchNormalization" or len(bn.output) != 1 or any(i not in inits for i in bn.input[1:5]):
            continue
        attrs = {a.name: helper.get_attribute_value(a) for a in bn.attribute}
        gamma, beta, mean, var = (numpy_helper.to_array(inits[i]).astype(np.float64) for i in bn.input[1:5])
        scale = gamma / np.sqrt(var + attrs.get("epsilon", 1e-5))
        shift = beta - mean * scale
        chain = [bn]
        src = prod.get(bn.input[0])
        extra = np.zeros_like(shift)
        if (src is not None and src.op_type == "Add" and src.input[1] in inits and uses.get(src.input[1]) == 1
                and len(cons.get(src.output[0], [])) == 1 and src.output[0] not in outputs
                and numpy_helper.to_array(inits[src.input[1]]).size == shift.size):
            extra = numpy_helper.to_array(inits[src.input[1]]).astype(np.float64).reshape(-1)
            chain.append(src)
            src = prod.get(src.input[0])
        if (src is None or src.op_type not in ("Conv", "ConvTranspose") or len(cons.get(src.output[0], [])) != 1
                or src.output[0] in outputs or src.input[1] not in inits or uses.get(src.input[1]) != 1
                or (len(src.input) > 2 and uses.get(src.input[2]) != 1)):
            continue
        group = next((helper.get_attribute_value(a) for a in src.attribute if a.name == "group"), 1)
        w = numpy_helper.to_array(inits[src.input[1]]).astype(np.float64)
        if src.op_type == "Conv":
            w = w * scale.reshape(-1, 1, 1, 1)
        else:
            if group != 1:
                continue
            w = w * scale.reshape(1, -1, 1, 1)
        bias = numpy_helper.to_array(inits[src.input[2]]).astype(np.float64) if len(src.input) > 2 else np.zeros_like(shift)
        bias = (bias + extra) * scale + shift
        inits[src.input[1]].CopyFrom(numpy_helper.from_array(w.astype(np.float32), src.input[1]))
        if len(src.input) > 2:
            inits[src.input[2]].CopyFrom(numpy_helper.from_array(bias.astype(np.float32), src.input[2]))
        else:
            src.input.append(add_init(graph, src.output[0] + ".bias", bias.astype(np.float32)))
        src.output[0] = bn.output[0]
        dropped.update(id(n) for n in chain)
        folded += 1
    kept = [n for n in graph.node if id(n) not in dropped]
    del graph.node[:]
    graph.node.extend(kept)
    return folded


def fold_affine_into_conv(graph):
    """Folds a scalar affine step, x * s + b, that alone takes a convolution's output into the
    convolution: s * (W * x + c) + b is (s * W) * x + (s * c + b), padding or not.

    With the detector's layer fusion off, OpenCV would run each as a pass of its own; the
    recognizer would fuse them again at every new line width.
    """
    inits = init_map(graph)
    prod = producers(graph)
    cons = consumers(graph)
    uses = {name: len(users) for name, users in cons.items()}
    outputs = {o.name for o in graph.output}
    dropped = set()
    for add in graph.node:
        if add.op_type != "Add" or len(add.input) != 2 or add.output[0] in outputs:
            continue
        b = scalar_operand(add, inits)
        mul = prod.get(b[1]) if b is not None else None
        if mul is None or mul.op_type != "Mul" or len(cons.get(mul.output[0], [])) != 1 or mul.output[0] in outputs:
            continue
        sc = scalar_operand(mul, inits)
        conv = prod.get(sc[1]) if sc is not None else None
        if (conv is None or conv.op_type != "Conv" or len(cons.get(conv.output[0], [])) != 1
                or conv.output[0] in outputs or conv.input[1] not in inits or uses.get(conv.input[1]) != 1
                or (len(conv.input) > 2 and uses.get(conv.input[2]) != 1)):
            continue
        w = numpy_helper.to_array(inits[conv.input[1]]).astype(np.float64)
        bias = numpy_helper.to_array(inits[conv.input[2]]).astype(np.float64) if len(conv.input) > 2 else np.zeros(w.shape[0])
        inits[conv.input[1]].CopyFrom(numpy_helper.from_array((w * sc[0]).astype(np.float32), conv.input[1]))
        bias = (bias * sc[0] + b[0]).astype(np.float32)
        if len(conv.input) > 2:
            inits[conv.input[2]].CopyFrom(numpy_helper.from_array(bias, conv.input[2]))
        else:
            conv.input.append(add_init(graph, conv.output[0] + ".bias", bias))
        conv.output[0] = add.output[0]
        dropped.update({id(add), id(mul)})
    kept = [n for n in graph.node if id(n) not in dropped]
    del graph.node[:]
    graph.node.extend(kept)
    return len(dropped) // 2


def set_input_shape(model, shape):
    dims = model.graph.input[0].type.tensor_type.shape.dim
    for d, v in zip(dims, shape):
        d.Clear()
        if v is None:
            d.dim_param = "dyn"
        else:
            d.dim_value = v


def clear_value_info(model):
    for vi in list(model.graph.value_info):
        model.graph.value_info.remove(vi)


def rewrite_det(model):
    constants_to_initializers(model.graph)
    n = fix_clip(model.graph)
    n_bn = fold_batch_norm(model.graph)
    n_ac = fold_affine_into_conv(model.graph)
    n_dw = split_depthwise5(model.graph)
    n_hs = fold_hard_swish_scale(model.graph)
    n_af = fold_affine_into_pointwise(model.graph)
    remove_dead(model.graph)
    return f"clip {n}, batchnorm {n_bn}, conv affine {n_ac}, depthwise 5x5 {n_dw}, hardswish scale {n_hs}, affine {n_af}"


def rewrite_cls(model):
    constants_to_initializers(model.graph)
    n_clip = fix_clip(model.graph)
    n = fix_computed_reshapes(model, [1, 3, 48, 192], [2, 3, 48, 192])
    n_dw = split_depthwise5(model.graph)
    remove_dead(model.graph)
    return f"clip {n_clip}, reshape {n}, depthwise 5x5 {n_dw}"


def rewrite_rec(model):
    constants_to_initializers(model.graph)
    n_clip = fix_clip(model.graph)
    n_reshape = fix_computed_reshapes(model, [1, 3, 48, 320], [1, 3, 48, 640])
    # The Shape nodes that computed the targets would otherwise count as users of the
    # LayerNorm outputs.
    remove_dead(model.graph)
    a = inferred_shapes(model, [1, 3, 48, 320])
    b = inferred_shapes(model, [1, 3, 48, 640])
    n_squeeze = fix_squeeze(model.graph, a, b)
    n_ln = fix_layer_norm(model.graph)
    n_fc = fix_linear(model.graph, a)
    n_head = head_as_logits(model)
    n_bn = fold_batch_norm(model.graph)
    n_ac = fold_affine_into_conv(model.graph)
    n_dw = split_depthwise5(model.graph)
    n_hs = fold_hard_swish_scale(model.graph)
    n_af = fold_affine_into_pointwise(model.graph)
    remove_dead(model.graph)
    clear_value_info(model)
    # The importer fixes layer shapes from the declared input; the rewritten graph no longer
    # depends on them, so any width runs afterwards.
    set_input_shape(model, [1, 3, 48, 320])
    return f"clip {n_clip}, reshape {n_reshape}, squeeze {n_squeeze}, layernorm {n_ln}, linear {n_fc}, logits head {n_head}, batchnorm {n_bn}, conv affine {n_ac}, depthwise 5x5 {n_dw}, hardswish scale {n_hs}, affine {n_af}"


MODELS = [
    ("ch_PP-OCRv4_det_infer.onnx", "det.onnx", rewrite_det),
    ("ch_ppocr_mobile_v2.0_cls_infer.onnx", "cls.onnx", rewrite_cls),
    ("ch_PP-OCRv4_rec_infer.onnx", "rec.onnx", rewrite_rec),
]


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: rewrite_models.py SRC_DIR OUT_DIR")
    src, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    for name, target, fn in MODELS:
        model = onnx.load(os.path.join(src, name))
        summary = fn(model)
        tmp = os.path.join(out, target + ".tmp")
        onnx.save(model, tmp)
        os.replace(tmp, os.path.join(out, target))
        print(f"{target}: {summary}, {os.path.getsize(os.path.join(out, target))} bytes")


if __name__ == "__main__":
    main()
