<?xml version="1.0" encoding="UTF-8"?>
<!--
  The answer while the lite repository's catalog is rebuilt, in two forms.
  - SRExtendSoftwareInventory (no is_locked): the caller's softwareInventory unchanged, with an
    element "busy" naming this repository and the time of the answer, so the caller shows its
    inventory without offered versions and asks again later. Input: the caller's method
    document. Parameters: repository (host name) and created_dt (UTC time).
  - The custom package wizard's check frame (is_locked 'true'): a page saying that the catalog
    is being rebuilt, which asks for the frame again after a while. Input: the catalog.
    Parameters: lang (two-letter language), operator ('true' for users who may pick packages)
    and os_filter_key (the operating system chosen; empty for all).
  No output method is declared: a result whose root is "html" is written as HTML, the method's
  answer as XML.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="ktapage.xsl"/>
  <xsl:output encoding="UTF-8" indent="no"/>
  <xsl:param name="repository"/>
  <xsl:param name="created_dt"/>
  <xsl:param name="is_locked"/>
  <xsl:param name="lang" select="'en'"/>
  <xsl:param name="operator" select="'false'"/>
  <xsl:param name="os_filter_key"/>

  <xsl:template match="/">
    <xsl:choose>
      <xsl:when test="$is_locked = 'true'"><xsl:call-template name="busy-page"/></xsl:when>
      <xsl:otherwise><xsl:call-template name="busy-answer"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template name="busy-answer">
    <method name="SRExtendSoftwareInventory" type="response">
      <output result="1">
        <xsl:variable name="inventory" select="(//softwareInventory)[1]"/>
        <softwareInventory>
          <xsl:copy-of select="$inventory/@*"/>
          <xsl:copy-of select="$inventory/node()[not(self::busy)]"/>
          <busy>
            <xsl:attribute name="repository">
              <xsl:call-template name="plain"><xsl:with-param name="text" select="$repository"/></xsl:call-template>
            </xsl:attribute>
            <xsl:attribute name="created_dt">
              <xsl:call-template name="plain"><xsl:with-param name="text" select="$created_dt"/></xsl:call-template>
            </xsl:attribute>
          </busy>
        </softwareInventory>
      </output>
    </method>
  </xsl:template>

  <xsl:template name="busy-page">
    <xsl:variable name="os">
      <xsl:call-template name="plain"><xsl:with-param name="text" select="$os_filter_key"/></xsl:call-template>
    </xsl:variable>
    <xsl:variable name="again">
      <xsl:text>/ktrepository/createcsp?frame=checkcat&amp;operatingsystem=</xsl:text>
      <xsl:call-template name="query-value"><xsl:with-param name="text" select="string($os)"/></xsl:call-template>
    </xsl:variable>
    <html lang="{translate($lang, '&lt;&gt;&amp;&quot;', '')}">
      <xsl:call-template name="head">
        <xsl:with-param name="title">Packages</xsl:with-param>
        <xsl:with-param name="refresh">30</xsl:with-param>
        <xsl:with-param name="refreshUrl" select="$again"/>
      </xsl:call-template>
      <body>
        <h2>Step 2: packages<xsl:if test="string($os) != ''"> for <span class="os"><xsl:value-of select="$os"/></span></xsl:if></h2>
        <p class="note" id="locked">The catalog is being rebuilt from the repository folder.
        <xsl:if test="$operator = 'true'">Packages can be chosen when it has ended. </xsl:if>This
        frame asks again by itself every 30 seconds; <a href="{$again}">ask now</a>.</p>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
