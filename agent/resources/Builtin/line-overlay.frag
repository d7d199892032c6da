#version 120
#extension GL_ARB_texture_rectangle : enable
// Line overlay: the picture's edges drawn as lines over a paler picture.
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform float intensity;  // how strongly edges become lines
uniform float threshold;  // the weakest edge that is drawn
uniform vec3 lineColor;

float luma(vec4 c) { return dot(c.rgb, vec3(0.299, 0.587, 0.114)); }

void main() {
    // Four reads off the diagonals, whole pixels away (read unfiltered, the
    // cheap way): together they give a Sobel-like gradient and a lightly
    // smoothed picture. Lines come out about two pixels wide.
    vec2 at = gl_TexCoord[0].st;
    float d = max(floor(0.75 * inputImageSize.y / 720.0 + 0.5), 1.0);
    vec4 ne = texture2DRect(inputImage, at + vec2(d, d));
    vec4 sw = texture2DRect(inputImage, at - vec2(d, d));
    vec4 se = texture2DRect(inputImage, at + vec2(d, -d));
    vec4 nw = texture2DRect(inputImage, at + vec2(-d, d));
    vec2 gradient = vec2(luma(ne) + luma(se) - luma(sw) - luma(nw), luma(ne) + luma(nw) - luma(sw) - luma(se));
    float line = smoothstep(threshold, threshold + 0.15, length(gradient) * intensity);
    vec3 pale = mix(0.25 * (ne + sw + se + nw).rgb, vec3(1.0), 0.35);
    gl_FragColor = vec4(mix(pale, lineColor, line), 1.0);
}
