// Lays out the trees of a JSON file with yoga-layout and writes each node's computed box, in
// pre-order: `node layout.mjs in.json out.json`. Trees: {available: [w|null, h|null], root: node};
// a node lists only what it sets (see apply below); "m" makes it a leaf measured as n words of
// width ww and line height lh.
import fs from 'node:fs';
import Yoga, {Align, Direction, Display, Edge, FlexDirection, Gutter, Justify, MeasureMode, PositionType, Wrap}
  from 'yoga-layout';

const [input, output] = process.argv.slice(2);
const trees = JSON.parse(fs.readFileSync(input, 'utf8'));
const config = Yoga.Config.create();
config.setPointScaleFactor(0);  // no rounding to the pixel grid

const directions = [FlexDirection.Row, FlexDirection.Column, FlexDirection.RowReverse, FlexDirection.ColumnReverse];
const wraps = [Wrap.NoWrap, Wrap.Wrap, Wrap.WrapReverse];
const aligns = [Align.Auto, Align.FlexStart, Align.FlexEnd, Align.Center, Align.Stretch];
const contents = [Align.FlexStart, Align.FlexEnd, Align.Center, Align.Stretch, Align.SpaceBetween, Align.SpaceAround];
const justifies = [Justify.FlexStart, Justify.FlexEnd, Justify.Center, Justify.SpaceBetween, Justify.SpaceAround,
                   Justify.SpaceEvenly];
const edges = [Edge.Top, Edge.Right, Edge.Bottom, Edge.Left];

// A length: a number of pixels, "N%" or "auto".
const len = (v) => v;

function measureWords(m) {
  return (width, widthMode, height, heightMode) => {
    const total = m.n * m.ww;
    let perLine = m.n;
    if (widthMode !== MeasureMode.Undefined) perLine = Math.max(1, Math.floor(width / m.ww + 1e-4));
    perLine = Math.min(perLine, m.n);
    const lines = Math.ceil(m.n / perLine);
    let w = widthMode === MeasureMode.Exactly ? width : perLine * m.ww;
    if (widthMode === MeasureMode.Undefined) w = total;
    let h = lines * m.lh;
    if (heightMode === MeasureMode.Exactly) h = height;
    else if (heightMode === MeasureMode.AtMost) h = Math.min(h, height);
    return {width: w, height: h};
  };
}

function build(spec) {
  const node = Yoga.Node.create(config);
  node.setFlexDirection(directions[spec.dir ?? 0]);
  node.setFlexWrap(wraps[spec.wrap ?? 0]);
  node.setAlignItems(aligns[spec.ai ?? 4]);
  node.setAlignSelf(aligns[spec.as ?? 0]);
  node.setAlignContent(contents[spec.ac ?? 0]);
  node.setJustifyContent(justifies[spec.jc ?? 0]);
  node.setFlexGrow(spec.grow ?? 0);
  node.setFlexShrink(spec.shrink ?? 1);
  node.setFlexBasis(len(spec.basis ?? 'auto'));
  node.setWidth(len(spec.w ?? 'auto'));
  node.setHeight(len(spec.h ?? 'auto'));
  if (spec.minw !== undefined) node.setMinWidth(spec.minw);
  if (spec.minh !== undefined) node.setMinHeight(spec.minh);
  if (spec.maxw !== undefined) node.setMaxWidth(spec.maxw);
  if (spec.maxh !== undefined) node.setMaxHeight(spec.maxh);
  for (let i = 0; i < 4; i++) {
    if (spec.margin) node.setMargin(edges[i], spec.margin[i]);
    if (spec.padding) node.setPadding(edges[i], spec.padding[i]);
    if (spec.border) node.setBorder(edges[i], spec.border[i]);
    if (spec.inset && spec.inset[i] !== null) node.setPosition(edges[i], spec.inset[i]);
  }
  node.setGap(Gutter.Column, spec.cgap ?? 0);
  node.setGap(Gutter.Row, spec.rgap ?? 0);
  node.setPositionType(spec.abs ? PositionType.Absolute : PositionType.Relative);
  node.setDisplay(spec.none ? Display.None : Display.Flex);
  if (spec.m) node.setMeasureFunc(measureWords(spec.m));
  (spec.children ?? []).forEach((c, i) => node.insertChild(build(c), i));
  return node;
}

function collect(node, out) {
  const l = node.getComputedLayout();
  out.push([l.left, l.top, l.width, l.height]);
  for (let i = 0; i < node.getChildCount(); i++) collect(node.getChild(i), out);
  return out;
}

const results = trees.map((t) => {
  const root = build(t.root);
  root.calculateLayout(t.available[0] ?? undefined, t.available[1] ?? undefined, Direction.LTR);
  const boxes = collect(root, []);
  root.freeRecursive();
  return boxes;
});
fs.writeFileSync(output, JSON.stringify(results));
