#version 120
#extension GL_ARB_texture_rectangle : enable
// Blue print: the picture's edges as white lines on blueprint paper with a grid.
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform float strength;  // how strongly edges become lines
uniform float gridSize;  // the grid's squares, pixels of a 720-line picture
uniform float shading;   // 0: flat paper, 1: the picture's tones show in the blue

float luma(vec4 c) { return dot(c.rgb, vec3(0.299, 0.587, 0.114)); }

void main() {
    // A Sobel-like gradient from four reads off the diagonals, as in
    // line-overlay.frag.
    vec2 at = gl_TexCoord[0].st;
    float scale = inputImageSize.y / 720.0;
    float d = max(floor(0.75 * scale + 0.5), 1.0);
    float ne = luma(texture2DRect(inputImage, at + vec2(d, d)));
    float sw = luma(texture2DRect(inputImage, at - vec2(d, d)));
    float se = luma(texture2DRect(inputImage, at + vec2(d, -d)));
    float nw = luma(texture2DRect(inputImage, at + vec2(-d, d)));
    float edge = length(vec2(ne + se - sw - nw, ne + nw - sw - se));
    float line = smoothstep(0.08, 0.3, edge * strength);

    float tone = 0.25 * (ne + sw + se + nw);
    vec3 paper = vec3(0.06, 0.22, 0.52) * mix(1.0, 0.55 + 0.9 * tone, shading);
    // Grid lines about a pixel wide, drawn faintly from the picture's middle.
    vec2 cell = abs(fract((at - 0.5 * inputImageSize) / (gridSize * scale) + 0.5) - 0.5) * gridSize * scale;
    float grid = max(1.0 - min(cell.x, cell.y), 0.0);
    vec3 c = mix(paper, vec3(0.55, 0.7, 0.9), 0.35 * grid);
    gl_FragColor = vec4(mix(c, vec3(0.95, 0.97, 1.0), line), 1.0);
}
