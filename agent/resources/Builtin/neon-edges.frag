#version 120
#extension GL_ARB_texture_rectangle : enable
// Neon, first pass: the picture's edges at half its size, each in the picture's own colour made vivid.
uniform sampler2DRect inputImage;

#define PIXEL(at) texture2DRect(inputImage, at)

void main() {
    // Three filtered reads, each the mean of a 2 x 2 block of the picture:
    // this pixel's block and the blocks right of it and above it give the
    // colour's change across and down.
    vec2 at = gl_TexCoord[0].st;
    vec4 here = PIXEL(at), right = PIXEL(at + vec2(2.0, 0.0)), above = PIXEL(at + vec2(0.0, 2.0));
    float edge = length(right.rgb - here.rgb) + length(above.rgb - here.rgb);
    edge = smoothstep(0.1, 0.55, edge);
    // The colour at its brightest, its saturation doubled; grey edges come out white.
    vec3 c = (here.rgb + right.rgb + above.rgb) * 0.3333;
    c /= max(max(c.r, c.g), max(c.b, 0.05));
    c = clamp(mix(vec3(dot(c, vec3(0.3333))), c, 2.0), 0.0, 1.0);
    gl_FragColor = vec4(c * edge, 1.0);
}
