// The page's benchmarks (bench/*.bench.ts). The share page embeds the
// stylesheet, so its benchmark reads it whole.
export default {
  test: { css: { include: [/styles\/index\.css/] } },
};
